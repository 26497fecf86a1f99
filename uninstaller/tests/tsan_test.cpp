// Under ThreadSanitizer, the uninstaller's report filter lets every race of our own code through,
// whatever Qt did unseen on the other side of it and whichever of Qt's paths it takes: each race
// below is planted in a child run of this test and must be reported there. The sound hand-overs at
// the end run the same way and must stay quiet.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>

#include "installing_page.h"
#include "planted_faults.h"

namespace appinstaller {

// Outside the anonymous namespace, as the uninstaller's own classes are: the symbolizer names the
// functions of these with their scopes and parameters, and those of a class in an anonymous
// namespace, or of a template that takes one or a lambda, by their bare names.
class NameReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onName(QString name) { seen = name.size(); }
};

// A value of ours whose copy takes a shared text, without a lock. Named with its scopes, its copy
// constructor reads as one in a report.
struct SharedText {
    SharedText() = default;
    SharedText(const SharedText&) : text(shared) {}

    static inline QString shared;
    QString text;
};

// Receivers of several slots in a named namespace, as the uninstaller's pages are: moc's dispatcher
// calls the slots from one switch, whose cases the optimiser may merge where their machine code ends
// alike. One declares the slots of ours before the one that takes a QString, the other after it.
class OursFirstReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onText(appinstaller::SharedText value) { seen = value.text.size(); }
    void onShared()
    {
        const QString text = SharedText::shared;
        seen = text.size();
    }
    void onName(QString name) { seen = name.size(); }
};

class TextFirstReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onName(QString name) { seen = name.size(); }
    void onText(appinstaller::SharedText value) { seen = value.text.size(); }
    void onShared()
    {
        const QString text = SharedText::shared;
        seen = text.size();
    }
};

}  // namespace appinstaller

Q_DECLARE_METATYPE(appinstaller::SharedText)

namespace appinstaller {
namespace {

// Hands over between two threads unseen by the race detector.
class Handover {
public:
    void Pass(int stage) { m_stage.store(stage, std::memory_order_relaxed); }
    void WaitFor(int stage) const
    {
        while (m_stage.load(std::memory_order_relaxed) != stage)
            sched_yield();
    }

private:
    std::atomic<int> m_stage{0};
};

// A worker fills a buffer while this thread hands it to QByteArray, which copies it inside Qt Core;
// with qtFirst the copy comes first and the worker writes after it.
void WriteWhileQtCopies(bool qtFirst)
{
    std::vector<char> buffer(256);
    Handover handover;
    std::thread worker([&] {
        if (qtFirst)
            handover.WaitFor(1);
        for (char& c : buffer)
            c = 'w';
        handover.Pass(qtFirst ? 2 : 1);
        handover.WaitFor(2);
    });
    if (!qtFirst)
        handover.WaitFor(1);
    const QByteArray copy(buffer.data(), static_cast<int>(buffer.size()));
    handover.Pass(qtFirst ? 1 : 2);
    handover.WaitFor(2);
    worker.join();
    EXPECT_EQ(copy.size(), 256);
}

// A worker assigns a text it made to a shared one through Qt Core's out-of-line operator=; this
// thread then reads the shared text with read, without a lock. Out of line and never specialised
// for its reader, so that a report names the plant that called it even where the racing read lies
// inside Qt Core, below every frame of ours.
__attribute__((noipa)) int ReadAfterWorkerAssigns(int (*read)(const QString&))
{
    QString shared = QString::number(1);
    Handover handover;
    std::thread worker([&] {
        const QString text = QString::fromLatin1("assigned on the worker thread");
        shared = text;
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    const int size = read(shared);
    handover.Pass(2);
    worker.join();
    return size;
}

void AssignWhileReadingSize()
{
    EXPECT_GT(ReadAfterWorkerAssigns([](const QString& text) { return text.size(); }), 0);
}

// Both sides are Qt Core's: the allocation behind the worker's text and mid()'s copy of it.
void AssignWhileTakingMid()
{
    EXPECT_GT(ReadAfterWorkerAssigns([](const QString& text) { return text.mid(1).size(); }), 0);
}

// A worker appends to a shared text; this thread then copies it without a lock.
void AppendWhileCopying()
{
    QString shared = QString::number(2);
    Handover handover;
    std::thread worker([&] {
        shared.append(QLatin1String(", and more appended on the worker thread"));
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    const QString copy = shared;
    handover.Pass(2);
    worker.join();
    EXPECT_GT(copy.size(), 1);
}

QString g_text;

class SlotReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onText(int extra) { seen = g_text.size() + extra; }
};

// How this thread delivers a worker's queued calls: directly, with nothing that TSan sees ordering
// the post before the delivery, or by its event loop, which first reads the wake-up descriptor that
// the post wrote: TSan takes that as ordering what the worker did before the post, and only that.
enum class Delivery { kDirect, kEventLoop };

// Runs work on a worker, which may post queued calls to receiver, then delivers them on this thread
// while the worker stays.
template <typename Work>
void DeliverWhileTheWorkerStays(QObject* receiver, Work work, Delivery delivery = Delivery::kDirect)
{
    Handover handover;
    std::thread worker([&] {
        work();
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    if (delivery == Delivery::kDirect)
        QCoreApplication::sendPostedEvents(receiver);
    else
        QCoreApplication::processEvents();
    handover.Pass(2);
    worker.join();
}

// A worker sets a shared text, then reaches a slot on this thread through a queued call; the slot
// reads the text without a lock.
void SlotReadsWhatAWorkerWrote()
{
    SlotReader reader;
    DeliverWhileTheWorkerStays(&reader, [&] {
        const QString text = QString::fromLatin1("written on the worker thread");
        g_text = text;
        QMetaObject::invokeMethod(&reader, "onText", Qt::QueuedConnection, Q_ARG(int, 1));
    });
    EXPECT_GT(reader.seen, 1);
}

class ValueSender : public QObject {
    Q_OBJECT
signals:
    // Named with its namespace, as a queued connection made by name looks the type up by that name.
    void text(appinstaller::SharedText value);
    void shared();
};

class TextReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onText(appinstaller::SharedText value) { seen = value.text.size(); }
};

// A worker posts a queued call, then assigns the text that SharedText's copy constructor or the slot
// takes, with no lock, through Qt Core's out-of-line operator=; on this thread the slot's dispatcher
// copies the value and calls the slot. The event loop orders the post, not the assignment.
template <typename Reader>
void ReadsWhatAWorkerAssignsAfterThePost(void (*connect)(ValueSender*, Reader*), void (*post)(ValueSender*))
{
    qRegisterMetaType<SharedText>();
    ValueSender sender;
    Reader reader;
    connect(&sender, &reader);
    DeliverWhileTheWorkerStays(
        &reader,
        [&] {
            post(&sender);
            const QString text = QString::fromLatin1("assigned on the worker thread after the post");
            SharedText::shared = text;
        },
        Delivery::kEventLoop);
    EXPECT_GT(reader.seen, 1);
}

void PostAValue(ValueSender* sender)
{
    emit sender->text(SharedText());
}

void PostACall(ValueSender* sender)
{
    emit sender->shared();
}

void CopyConstructorReadsWhatAWorkerAssigns(void (*connect)(ValueSender*, TextReader*))
{
    ReadsWhatAWorkerAssignsAfterThePost<TextReader>(connect, PostAValue);
}

// Queued calls by name to a receiver of several slots: the race is in a copy constructor of ours, or
// in a slot's body.
template <typename Reader>
void CopyConstructorAmongSlots()
{
    ReadsWhatAWorkerAssignsAfterThePost<Reader>(
        [](ValueSender* sender, Reader* reader) {
            QObject::connect(sender, SIGNAL(text(appinstaller::SharedText)), reader,
                             SLOT(onText(appinstaller::SharedText)), Qt::QueuedConnection);
        },
        PostAValue);
}

template <typename Reader>
void SlotBodyAmongSlots()
{
    ReadsWhatAWorkerAssignsAfterThePost<Reader>(
        [](ValueSender* sender, Reader* reader) {
            QObject::connect(sender, SIGNAL(shared()), reader, SLOT(onShared()), Qt::QueuedConnection);
        },
        PostACall);
}

// A worker takes a name out of a list this thread built, which Qt Core does by moving the list's
// entries; this thread then passes the list's first name to a slot by a direct call, without a
// lock: the read is the dispatcher's, of a block Qt Core allocated and wrote.
void DirectCallReadsAListAWorkerShrinks()
{
    QStringList names{QString::number(1), QString::number(22), QString::number(333)};
    NameReader reader;
    Handover handover;
    std::thread worker([&] {
        names.removeAt(1);
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    QMetaObject::invokeMethod(&reader, "onName", Qt::DirectConnection, Q_ARG(QString, names.at(0)));
    handover.Pass(2);
    worker.join();
    EXPECT_EQ(reader.seen, 1);
}

int g_written;

// A child of the installing page: it is destroyed inside the page's destructor.
class ReadsWhenDestroyed : public QObject {
public:
    using QObject::QObject;
    ~ReadsWhenDestroyed() override { seen = g_written; }
    static inline int seen = 0;
};

// A worker writes, then this thread deletes an installing page whose child reads what the worker
// wrote, without a lock.
void PageDestructorReadsWhatAWorkerWrote()
{
    auto* page = new InstallingPage;
    new ReadsWhenDestroyed(page);
    Handover handover;
    std::thread worker([&] {
        g_written = 1;
        handover.Pass(1);
        handover.WaitFor(2);
    });
    handover.WaitFor(1);
    delete page;
    handover.Pass(2);
    worker.join();
    EXPECT_EQ(ReadsWhenDestroyed::seen, 1);
}

// A QThread of ours that wakes a wait condition of ours and then waits to be let go.
class Waker : public QThread {
public:
    Waker(QWaitCondition* condition, Handover* handover) : m_condition(condition), m_handover(handover) {}

protected:
    void run() override
    {
        m_condition->wakeAll();
        m_handover->Pass(1);
        m_handover->WaitFor(2);
    }

private:
    QWaitCondition* m_condition;
    Handover* m_handover;
};

__attribute__((noinline)) void DeleteWaitCondition(QWaitCondition* condition)
{
    delete condition;
}

// The wake and the delete of a wait condition of ours with nothing ordering them.
void WaitConditionWokenWhileDeleted()
{
    auto* condition = new QWaitCondition;
    Handover handover;
    Waker waker(condition, &handover);
    waker.start();
    handover.WaitFor(1);
    DeleteWaitCondition(condition);
    handover.Pass(2);
    EXPECT_TRUE(waker.wait(60000));
}

constexpr char kSharedTextCopy[] = "appinstaller::SharedText::SharedText(appinstaller::SharedText const&)";

const std::vector<test::PlantedFault> kPlants = {
    {"write-while-qt-copies", [] { WriteWhileQtCopies(false); }, {"WriteWhileQtCopies"}},
    {"qt-copies-while-write", [] { WriteWhileQtCopies(true); }, {"WriteWhileQtCopies"}},
    {"assign-while-reading-size", AssignWhileReadingSize, {"AssignWhileReadingSize"}},
    {"append-while-copying", AppendWhileCopying, {"AppendWhileCopying"}},
    {"assign-while-taking-mid", AssignWhileTakingMid, {"AssignWhileTakingMid"}},
    {"slot-reads-what-a-worker-wrote", SlotReadsWhatAWorkerWrote, {"onText"}},
    {"direct-call-reads-a-list-a-worker-shrinks", DirectCallReadsAListAWorkerShrinks,
     {"qt_static_metacall", "QMetaMethod::invoke", "QListData::remove"}},
    {"page-destructor-reads-what-a-worker-wrote", PageDestructorReadsWhatAWorkerWrote,
     {"~ReadsWhenDestroyed", "InstallingPage::~InstallingPage"}},
    {"wait-condition-woken-while-deleted", WaitConditionWokenWhileDeleted,
     {"WaitConditionWokenWhileDeleted", "QWaitCondition::wakeAll", "QWaitCondition::~QWaitCondition"}},
    {"copy-constructor-reads-what-a-worker-assigns-for-a-lambda",
     [] {
         CopyConstructorReadsWhatAWorkerAssigns([](ValueSender* sender, TextReader* reader) {
             QObject::connect(
                 sender, &ValueSender::text, reader,
                 [reader](SharedText value) { reader->seen = value.text.size(); }, Qt::QueuedConnection);
         });
     },
     {kSharedTextCopy, "QtCore/qobjectdefs_impl.h"}},
    {"copy-constructor-reads-what-a-worker-assigns-by-function-pointer",
     [] {
         CopyConstructorReadsWhatAWorkerAssigns([](ValueSender* sender, TextReader* reader) {
             QObject::connect(sender, &ValueSender::text, reader, &TextReader::onText, Qt::QueuedConnection);
         });
     },
     {kSharedTextCopy, "QtCore/qobjectdefs_impl.h"}},
    {"copy-constructor-reads-what-a-worker-assigns-by-name",
     [] {
         CopyConstructorReadsWhatAWorkerAssigns([](ValueSender* sender, TextReader* reader) {
             QObject::connect(sender, SIGNAL(text(appinstaller::SharedText)), reader,
                              SLOT(onText(appinstaller::SharedText)), Qt::QueuedConnection);
         });
     },
     {kSharedTextCopy, "qt_static_metacall"}},
    {"copy-constructor-among-slots-before-a-text-slot", CopyConstructorAmongSlots<OursFirstReader>,
     {kSharedTextCopy, "OursFirstReader::qt_static_metacall"}},
    {"copy-constructor-among-slots-after-a-text-slot", CopyConstructorAmongSlots<TextFirstReader>,
     {kSharedTextCopy, "TextFirstReader::qt_static_metacall"}},
    {"slot-body-among-slots-before-a-text-slot", SlotBodyAmongSlots<OursFirstReader>,
     {"OursFirstReader::onShared", "OursFirstReader::qt_static_metacall"}},
    {"slot-body-among-slots-after-a-text-slot", SlotBodyAmongSlots<TextFirstReader>,
     {"TextFirstReader::onShared", "TextFirstReader::qt_static_metacall"}},
};

TEST(ThreadSanitizer, RacesOfOurCodeAreReported)
{
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs a ThreadSanitizer build";
#endif
    test::RunPlantedFaults(kPlants, {"TSAN_OPTIONS", "WARNING: ThreadSanitizer: data race"});
}

class TextSender : public QObject {
    Q_OBJECT
signals:
    void text(const QString& text);
};

// A receiver in the anonymous namespace. With three slots, g++ splits its qt_static_metacall and
// calls the part that runs a slot from a frame of its own (a ".part" clone).
class SplitReader : public QObject {
    Q_OBJECT
public:
    int seen = 0;

public slots:
    void onName(QString name) { seen = name.size(); }
    void onNames(QString first, QString second) { seen = first.size() + second.size(); }
    void onNumber(int number) { seen = number; }
};

// A worker makes a text and emits it through a queued connection to a slot on this thread that
// takes it by value, as the uninstaller's own onProcessInfo does, and stays until the call was
// delivered, so that only Qt's queue orders the two threads.
template <typename Reader>
void HandOverAText(void (*connect)(TextSender*, Reader*))
{
    TextSender sender;
    Reader reader;
    connect(&sender, &reader);
    DeliverWhileTheWorkerStays(&reader, [&] { emit sender.text(QString::number(12345)); });
    EXPECT_EQ(reader.seen, 5);
}

// The same, connected by name to the receiver's onName.
template <typename Reader>
void HandOverByName()
{
    HandOverAText<Reader>([](TextSender* sender, Reader* reader) {
        QObject::connect(sender, SIGNAL(text(QString)), reader, SLOT(onName(QString)), Qt::QueuedConnection);
    });
}

const std::vector<test::QuietCase> kSoundHandOvers = {
    {"queued-call-by-name-to-a-named-namespace", HandOverByName<NameReader>},
    {"queued-call-by-name-to-a-split-dispatcher", HandOverByName<SplitReader>},
    {"queued-call-by-name-before-slots-of-ours", HandOverByName<TextFirstReader>},
    {"queued-call-by-name-after-slots-of-ours", HandOverByName<OursFirstReader>},
    {"queued-call-by-function-pointer-to-a-named-namespace",
     [] {
         HandOverAText<NameReader>([](TextSender* sender, NameReader* reader) {
             QObject::connect(sender, &TextSender::text, reader, &NameReader::onName, Qt::QueuedConnection);
         });
     }},
    {"queued-call-to-a-lambda",
     [] {
         HandOverAText<NameReader>([](TextSender* sender, NameReader* reader) {
             QObject::connect(
                 sender, &TextSender::text, reader, [reader](QString text) { reader->seen = text.size(); },
                 Qt::QueuedConnection);
         });
     }},
};

TEST(ThreadSanitizer, SoundHandOversAreQuiet)
{
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs a ThreadSanitizer build";
#endif
    test::RunQuietCases(kSoundHandOvers, {"TSAN_OPTIONS", "WARNING: ThreadSanitizer"});
}

}  // namespace
}  // namespace appinstaller

#include "tsan_test.moc"
