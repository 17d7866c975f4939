/*
 * Names the application for Qt and wraps event delivery, so that an exception from a handler is
 * reported and the event counts as not handled.
 */
#include "application.h"

#include "messages.h"

namespace quorell {

TApplication::TApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    setApplicationName(QString::fromUtf16(kApplicationTitle));
    setApplicationVersion(QStringLiteral("1.5"));
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ReportException(std::current_exception());
        return false;
    }
}

} // namespace quorell
