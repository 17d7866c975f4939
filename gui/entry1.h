#pragma once

#include "base/settings.h"
#include "signin/press.h"
#include "ui_entry1.h"

#include <QMainWindow>

#include <string>

class QTimer;

// The main window: the code box, Proceed, the about logo, the product-list link and the
// footer. Proceed runs the whole sign-in request; while it is disabled (a cool-down) the
// window refuses to close.
class TForm1 final : public QMainWindow, private Ui::TForm1 {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TForm1)

public:
    explicit TForm1(quorell::Settings settings, QWidget *parent = nullptr);
    ~TForm1() override;

    // False when the start-up gate refused: the window must then never be shown.
    bool GatePassed() const { return gatepassed; }

    QTimer *Timer1 = nullptr;
    std::string appkey;
    QString savedhint;

    void Button1Click();
    void FormCloseQuery(bool &CanClose);
    void FormCreate();
    void Image1Click();
    void Label3Click();
    void Timer1Timer();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ApplyLook();
    void StopRequest(std::string_view message, bool closeWindow);
    void HandleReply(const quorell::PressOutcome &outcome);

    quorell::Settings settings;
    std::string masterpwd; // handed over by the start-up gate
    bool gatepassed = false;
    bool centred = false;
};

extern TForm1 *Form1;
