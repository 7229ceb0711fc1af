#pragma once

#include <QDialog>
#include <QString>

QT_BEGIN_NAMESPACE
namespace Ui {
class Evaluation;
}
QT_END_NAMESPACE

// Lists the archive's download files; a double click on one hands its name
// to whoever listens to `evaluate` and closes the dialog.
class Evaluation : public QDialog {
    Q_OBJECT

public:
    // Throws std::runtime_error when the archive directory cannot be made.
    explicit Evaluation(QWidget *parent = nullptr);
    ~Evaluation() override;

    void populateFromArchive();

signals:
    void evaluate(const QString &file_name);

private:
    Ui::Evaluation *ui;
};
