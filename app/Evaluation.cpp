/*
 * Fills a list with the archive's file names when the dialog is built, and turns a double click
 * into the evaluate signal followed by closing.
 */
#include "Evaluation.h"
#include "ui_evaluation.h"

#include "Archive.h"

#include <QListWidgetItem>

Evaluation::Evaluation(QWidget *parent)
    : QDialog(parent), ui(new Ui::Evaluation)
{
    ui->setupUi(this);
    try {
        populateFromArchive();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the form has to
        // be deleted here.
        delete ui;
        throw;
    }
}

Evaluation::~Evaluation()
{
    delete ui;
}

void Evaluation::populateFromArchive()
{
    for (const QFileInfo &file : archiveGetDddFiles()) {
        auto *item = new QListWidgetItem(file.fileName(), ui->listFiles);
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
    // Connected once, however often the list is filled.
    disconnect(ui->listFiles, &QListWidget::itemDoubleClicked, this, nullptr);
    connect(ui->listFiles, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        const QString name = item->data(Qt::DisplayRole).toString();
        emit evaluate(name);
        close();
    });
}
