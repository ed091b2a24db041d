// The folder watcher: the worker thread and the release test.
