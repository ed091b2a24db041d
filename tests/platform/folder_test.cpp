// Folder watch and listing tests.
