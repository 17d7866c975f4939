// The floor of the client's start: a plain Qt program that builds the password dialog from
// the same layout file and shows it, up to its first paint.

#include "bench/firstpaint.h"
#include "ui_masterpass.h"

#include <QDialog>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const quorell::bench::ExitAfterFirstPaint<QDialog> exitAfterPaint;
    QDialog dialog;
    Ui::TForm2 form;
    form.setupUi(&dialog);
    dialog.show();
    return QApplication::exec();
}
