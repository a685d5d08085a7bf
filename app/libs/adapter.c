/* Carried inside the desktop program and loaded from a private folder at
   start-up, where the program's adapter support library would sit. It only
   names itself, so a loaded copy can be told from a foreign one. */
__attribute__((visibility("default"))) const char* quorvane_stored_library(void) { return "adapter"; }
