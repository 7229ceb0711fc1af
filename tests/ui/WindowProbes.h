#pragma once

// What the window tests look at: the state pictures and the shared error box.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QString>

// True when the label shows the resource picture, scaled as the window does.
inline bool showsPicture(QLabel *label, const QString &resource)
{
    const QPixmap shown = label->pixmap();
    if (shown.isNull())
        return false;
    QPixmap expected(resource);
    expected = expected.scaled(shown.size(), Qt::KeepAspectRatio, Qt::FastTransformation);
    return shown.toImage() == expected.toImage();
}

// The error box when it is on show, else null.
inline QMessageBox *visibleErrorBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible() && box->windowTitle() == "Schwerwiegender Fehler!")
            return box;
    }
    return nullptr;
}
