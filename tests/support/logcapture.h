#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

namespace quorell::test {

// Collects what the quorell.* categories log while it lives, with every one of them on; other
// messages go where they went before.
class LogCapture {
public:
    LogCapture()
    {
        instance = this;
        QLoggingCategory::setFilterRules(QStringLiteral("quorell.*=true"));
        previous = qInstallMessageHandler(&LogCapture::Handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        instance = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // "category: message" lines, as the default handler would write them.
    QString text;

private:
    static void Handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (instance != nullptr && QByteArray(context.category).startsWith("quorell."))
            instance->text
                += QLatin1String(context.category) + QStringLiteral(": ") + message + u'\n';
        else if (instance != nullptr && instance->previous != nullptr)
            instance->previous(type, context, message);
    }

    static inline LogCapture *instance = nullptr;
    QtMessageHandler previous = nullptr;
};

} // namespace quorell::test
