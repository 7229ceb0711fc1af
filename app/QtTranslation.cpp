#include "QtTranslation.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>
#include <QTranslator>

bool installQtTranslation()
{
    // German whatever the system's language: the program's own texts are.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_de"), folder) || !QCoreApplication::installTranslator(translator)) {
        qWarning() << "Qt's German translation qtbase_de not found in" << folder;
        delete translator;
        return false;
    }
    return true;
}
