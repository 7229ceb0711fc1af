#pragma once

#include <QDir>

// Folder that the earlier generation of the program left its data in
// ("Archiv" and "config.conf"). A build setting; the environment variable
// QWZ_MIGRATION_SOURCE overrides it (used by the tests).
QDir migrationSource();

// Copies the legacy archive into the archive, converts the legacy FTP
// configuration into the upload settings and removes the legacy folder.
// Called once per start; never throws, failures are logged.
void migrateUserData();

// Converts "config.conf" (server;user;password) into the upload settings.
// Throws std::runtime_error on failure. Called by migrateUserData only.
void migrateFTPConfig();
