// Placeholder so the application library has a source until the command layer lands.
