#pragma once

#include <QString>

#include <stdexcept>

class QSettings;

// Settings store, portable mode and the configuration directory.
//
// Portable mode: a file ".portable" in the current working directory moves
// the settings, the archive and the log below that directory. The test is
// made anew at every call.

// True when ".portable" exists in the current working directory.
bool isPortable();

// Absolute path of the configuration directory, created when missing.
// Throws std::runtime_error("Failed to create config directory!").
QString ensureConfigDirExists();

// Same as ensureConfigDirExists().
QString getConfDir();

// Absolute path of the folder `name` of the data directory (the working
// directory's "data" in portable mode, else the per-user application data
// folder), created when missing: `creating` is logged with the path first,
// and std::runtime_error(failure) is thrown when it cannot be made.
QString ensureDataDirExists(const QString &name, const char *creating, const char *failure);

// The settings could not be written to the INI file.
class SettingsWriteError : public std::runtime_error {
public:
    explicit SettingsWriteError(const QString &iniPath);
    QString iniPath;
};

// Writes `settings` to its file and checks that this worked; the INI stays
// 0600. Throws SettingsWriteError otherwise.
void syncSettings(QSettings &settings);

// Makes INI the default settings format; in portable mode the user-scope INI
// path becomes the configuration directory. The INI file is created 0600
// in a 0700 folder before the store first writes it. Call once after the organisation
// and application names are set, before the first QSettings is made.
// Throws std::runtime_error when the portable configuration directory
// cannot be created.
void configureQSettings();

// True when "upload/addr", "upload/user" and the password are all present
// and non-empty. Safe to call from worker threads.
bool uploadConfigExists();

// The FTP password ("upload/pass"). A protected byte array is opened with
// the per-user key; a plain string is a clear password of earlier versions
// and is returned as it is, after being stored protected in its place; a
// value that cannot be opened reads as "".
// Safe to call from worker threads.
QString readUploadPass();

// Stores the password protected under "upload/pass" (as a byte array).
// Throws std::runtime_error when the per-user key cannot be used (the clear
// password is never stored instead), SettingsWriteError when the INI file
// cannot be written.
void writeUploadPass(const QString &pass);
