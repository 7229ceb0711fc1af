#pragma once

// Loads Qt's own German texts (qtbase_de), so that the standard buttons and
// dialogs speak German like the rest of the program. False, with a warning,
// when the translation cannot be loaded; the texts then stay English.
// Call once after the application object exists.
bool installQtTranslation();
