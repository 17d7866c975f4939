#pragma once

#include <QApplication>

namespace quorell {

// The application object. Its notify is the last stop for an exception thrown by an event
// handler: it shows the error report instead of letting the exception run through Qt.
class TApplication final : public QApplication {
    Q_OBJECT

public:
    TApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace quorell
