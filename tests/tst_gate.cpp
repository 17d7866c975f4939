// The start-up gate's decision at a press of Start, without a window: what the store holds at
// that press decides, whatever it held when the dialog opened.

#include <QTest>

#include "store/gate.h"
#include "store/store.h"
#include "support/testing.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;
using namespace std::string_literals;

Q_DECLARE_METATYPE(quorell::GateStep)

namespace {

constexpr std::string_view kKey = "vermilotask";

// What stands at the store's path when Start is pressed.
enum class Store {
    None,
    Digest, // the digest of the password given in the row
    UpperCaseDigest, // the same in upper-case letters
    Fifo, // a FIFO: it exists, and is not a file to read
    Folder, // a directory of the store's name counts as no store
};

} // namespace

Q_DECLARE_METATYPE(Store)

class TestGate : public QObject {
    Q_OBJECT

private slots:
    void init();

    void checkDecidesOnTheStoreAsItIsNow_data();
    void checkDecidesOnTheStoreAsItIsNow();
    void firstTimeSetWritesOnlyWhereNoStoreStands_data();
    void firstTimeSetWritesOnlyWhereNoStoreStands();
    void failedWriteThrowsAndSetsNothing();

private:
    std::string StorePathHere() const { return StorePath(Local(dir_->path())); }
    bool Make(Store store, const std::string &password) const;

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestGate::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

bool TestGate::Make(Store store, const std::string &password) const
{
    const std::string path = StorePathHere();
    const QString qpath = QString::fromStdString(path);
    const std::string digest = PasswordDigest(kKey, password);
    switch (store) {
    case Store::None:
        return true;
    case Store::Digest:
        return WriteFile(qpath, QByteArray::fromStdString(digest));
    case Store::UpperCaseDigest:
        return WriteFile(qpath, QByteArray::fromStdString(digest).toUpper());
    case Store::Fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case Store::Folder:
        return QDir().mkdir(qpath);
    }
    return false;
}

void TestGate::checkDecidesOnTheStoreAsItIsNow_data()
{
    QTest::addColumn<Store>("store");
    QTest::addColumn<std::string>("storedFor"); // the password the store was set with
    QTest::addColumn<std::string>("typed");
    QTest::addColumn<GateStep>("step");
    QTest::addColumn<bool>("read");

    QTest::newRow("nothing typed, store present") << Store::Digest << ""s
                                                  << ""s << GateStep::Empty << false;
    QTest::newRow("nothing typed, no store") << Store::None << ""s
                                             << ""s << GateStep::Empty << false;
    QTest::newRow("no store: typed again, then set") << Store::None << ""s
                                                     << "secret"s << GateStep::TypeAgain << false;
    QTest::newRow("a folder of the store's name counts as none")
        << Store::Folder << ""s
        << "secret"s << GateStep::TypeAgain << false;
    // The case of two first starts: the other start set the password after this dialog
    // opened, and it is checked against what the store holds now.
    QTest::newRow("the same password as the store holds passes")
        << Store::Digest << "secret"s
        << "secret"s << GateStep::Passed << true;
    QTest::newRow("another password is refused") << Store::Digest << "secret"s
                                                 << "secret2"s << GateStep::Refused << true;
    QTest::newRow("letter case counts") << Store::Digest << "secret"s
                                        << "Secret"s << GateStep::Refused << true;
    QTest::newRow("an upper-case digest never matches") << Store::UpperCaseDigest << "secret"s
                                                        << "secret"s << GateStep::Refused << true;
    QTest::newRow("a store that cannot be read refuses every password")
        << Store::Fifo << ""s
        << "secret"s << GateStep::Refused << false;
}

void TestGate::checkDecidesOnTheStoreAsItIsNow()
{
    QFETCH(Store, store);
    QFETCH(std::string, storedFor);
    QFETCH(std::string, typed);
    QFETCH(GateStep, step);
    QFETCH(bool, read);
    QVERIFY(Make(store, storedFor));

    const GateOutcome outcome = CheckPassword(StorePathHere(), kKey, typed);
    QCOMPARE(outcome.step, step);
    QCOMPARE(outcome.storeRead, read);
    if (read) {
        QCOMPARE(Shown(outcome.storeDid), Shown("read"));
        QCOMPARE(Shown(outcome.pwdhash), Shown(ReadStore(StorePathHere())));
    }
    if (store == Store::Fifo) {
        QCOMPARE(Shown(outcome.storeDid), Shown("refused: Access denied"));
        QVERIFY(outcome.readError != 0);
    }
}

void TestGate::firstTimeSetWritesOnlyWhereNoStoreStands_data()
{
    QTest::addColumn<std::string>("password");
    QTest::addColumn<std::string>("retyped");
    QTest::addColumn<std::string>("setMeanwhile"); // another start's password, set first
    QTest::addColumn<GateStep>("step");
    QTest::addColumn<std::string>("stored"); // the password the store ends up with
    QTest::addColumn<std::string>("did");

    QTest::newRow("both entries the same: written") << "secret"s
                                                    << "secret"s
                                                    << ""s << GateStep::Passed << "secret"s
                                                    << "written"s;
    QTest::newRow("the entries differ: nothing written") << "secret"s
                                                         << "secreT"s
                                                         << ""s << GateStep::Differ << ""s
                                                         << ""s;
    QTest::newRow("another start set the same password first: checked, and passes")
        << "secret"s
        << "secret"s
        << "secret"s << GateStep::Passed << "secret"s
        << "not written: another start set the password first; read"s;
    QTest::newRow("another start set another password first: it stands, this one is refused")
        << "secret"s
        << "secret"s
        << "other"s << GateStep::Refused << "other"s
        << "not written: another start set the password first; read"s;
}

void TestGate::firstTimeSetWritesOnlyWhereNoStoreStands()
{
    QFETCH(std::string, password);
    QFETCH(std::string, retyped);
    QFETCH(std::string, setMeanwhile);
    QFETCH(GateStep, step);
    QFETCH(std::string, stored);
    QFETCH(std::string, did);
    const std::string path = StorePathHere();
    QCOMPARE(CheckPassword(path, kKey, password).step, GateStep::TypeAgain);
    if (!setMeanwhile.empty())
        QCOMPARE(WriteStore(path, PasswordDigest(kKey, setMeanwhile)), StoreWrite::Written);

    const GateOutcome outcome = SetPassword(path, kKey, password, retyped);
    QCOMPARE(outcome.step, step);
    QCOMPARE(Shown(outcome.storeDid), Shown(did));
    if (stored.empty()) {
        QVERIFY(!StoreExists(path));
    } else {
        QCOMPARE(Shown(ReadStore(path)), Shown(PasswordDigest(kKey, stored)));
        // The store holds the digest alone: 40 bytes, no line end.
        QCOMPARE(QFileInfo(QString::fromStdString(path)).size(), 40);
    }
}

void TestGate::failedWriteThrowsAndSetsNothing()
{
    // A file stands where the store's folder would be: nothing can be written there.
    const QString file = dir_->filePath(u"not-a-folder"_qs);
    QVERIFY(WriteFile(file, QByteArray("x")));
    const std::string path = StorePath(Local(file));
    try {
        SetPassword(path, kKey, "secret", "secret");
        QFAIL("no error although the store could not be written");
    } catch (const StoreError &) {
    }
    QVERIFY(!StoreExists(path));
}

QTEST_GUILESS_MAIN(TestGate)
#include "tst_gate.moc"
