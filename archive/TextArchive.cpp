// Archive preparation and the store operation.
