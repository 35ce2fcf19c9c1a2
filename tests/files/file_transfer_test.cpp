#include "fakes/hooked_file_system.h"
#include "files/bounded_file_source.h"
#include "files/file_socket_transfer.h"
#include "files/local_file_sender.h"
#include "wire_setup.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

namespace quenlo::files {
namespace {

using namespace quenlo::files::test;

const QByteArray kFile = [] {
    QByteArray b(150000, Qt::Uninitialized);
    for (int i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>((i * 31) ^ (i >> 7));
    return b;
}();

struct ReceiverSetup : WireSetup {
    std::unique_ptr<FilePeer> phone;
    std::shared_ptr<MemoryTarget> target = std::make_shared<MemoryTarget>();
    std::shared_ptr<LocalFileAdmission> admission;
    std::shared_ptr<FileSocketReceiver> receiver;

    void start(std::uint64_t size)
    {
        reissue(size);
        auto wire = openWire(phone);
        ASSERT_TRUE(wire);
        phone->next();
        phone->next(); // hello and ready
        admission = std::make_shared<LocalFileAdmission>(bound.binding, [this] { return clock.nowMicros(); });
        ASSERT_TRUE(admission->receive(offer.toMessage()));
        auto fileReceiver = admission->accept(offer, target);
        ASSERT_TRUE(fileReceiver);
        receiver = FileSocketReceiver::make(admission, fileReceiver, wire);
    }
    Json receipt(const std::string& phase, std::uint64_t offset, bool accepted) const
    {
        return fileReceiptMessage(offer, phase, offset, accepted);
    }
    bool completed()
    {
        EXPECT_TRUE(pumpUntil([&] { return receiver->completion().isDone(); }));
        return receiver->completion().isDone() && receiver->completion().get();
    }
};

struct ReceiverFixture : ::testing::Test, ReceiverSetup {};

TEST_F(ReceiverFixture, StoresTheWholeFileAndAnswersEachRequest)
{
    start(static_cast<std::uint64_t>(kFile.size()));
    phone->writeControl(offer.toMessage());
    EXPECT_EQ(phone->nextControl(), receipt("offer", 0, true));
    for (qsizetype at = 0; at < kFile.size(); at += 65536) {
        const QByteArray piece = kFile.mid(at, 65536);
        phone->write(FileFrame::data(static_cast<std::uint64_t>(at), piece));
        EXPECT_EQ(phone->nextControl(), receipt("chunk", static_cast<std::uint64_t>(at + piece.size()), true));
    }
    phone->writeControl(fileFinishMessage(offer, sha256Hex(kFile)));
    EXPECT_EQ(phone->nextControl(), receipt("complete", offer.size, true));
    EXPECT_TRUE(target->committed);
    EXPECT_EQ(target->data, kFile);
    phone->drop(); // the sender closes after the last receipt: the normal end
    EXPECT_TRUE(completed());
    EXPECT_TRUE(receiver->close().get());
}

TEST_F(ReceiverFixture, FaultsCloseWithoutAReceipt)
{
    struct Case {
        const char* what;
        std::function<void(ReceiverSetup&)> script;
    };
    // The phone waits for each receipt, as stop and wait asks, before it sends the faulty frame.
    auto finishWith = [](ReceiverSetup& f, std::function<void(Json&)> change) {
        f.phone->writeControl(f.offer.toMessage());
        EXPECT_EQ(f.phone->nextControl(), f.receipt("offer", 0, true));
        f.phone->write(FileFrame::data(0, "abc"));
        EXPECT_EQ(f.phone->nextControl(), f.receipt("chunk", 3, true));
        Json finish = fileFinishMessage(f.offer, sha256Hex("abc"));
        change(finish);
        f.phone->writeControl(finish);
    };
    const std::vector<Case> cases = {
        {"data first", [](ReceiverSetup& f) { f.phone->write(FileFrame::data(0, "abc")); }},
        {"other name", [](ReceiverSetup& f) {
             LocalFileOffer other = f.offer;
             other.name = "b.bin";
             f.phone->writeControl(other.toMessage());
         }},
        {"finish with a seventh key", [finishWith](ReceiverSetup& f) { finishWith(f, [](Json& m) { m["x"] = 1; }); }},
        {"finish with v 1.0", [finishWith](ReceiverSetup& f) { finishWith(f, [](Json& m) { m["v"] = 1.0; }); }},
        {"a frame while one is handled", [](ReceiverSetup& f) {
             f.phone->writeControl(f.offer.toMessage());
             EXPECT_EQ(f.phone->nextControl(), f.receipt("offer", 0, true));
             f.target->hold = SharedResult<void>(); // the write waits, so the next frame meets a busy receiver
             f.phone->write(FileFrame::data(0, "a"));
             f.phone->write(FileFrame::data(1, "b"));
             pumpUntil([&] { return f.receiver->closed(); });
             f.target->hold->resolve();
         }},
    };
    for (const auto& c : cases) {
        ReceiverSetup f;
        f.start(3);
        c.script(f);
        EXPECT_TRUE(f.phone->waitEnded()) << c.what;
        EXPECT_FALSE(f.phone->nextControl(std::chrono::milliseconds(1))) << c.what << ": no receipt";
        EXPECT_FALSE(f.completed()) << c.what;
        EXPECT_FALSE(f.target->committed) << c.what;
        EXPECT_TRUE(pumpUntil([&] { return f.target->aborted; })) << c.what << ": nothing half-published";
    }
}

TEST_F(ReceiverFixture, RefusalsAreAnsweredThenTheNextFrameCloses)
{
    start(3);
    phone->writeControl(offer.toMessage());
    phone->nextControl();
    phone->write(FileFrame::data(1, "ab"));
    EXPECT_EQ(phone->nextControl(), receipt("chunk", 3, false)) << "the end of the refused piece";
    EXPECT_TRUE(target->aborted);
    phone->writeControl(fileFinishMessage(offer, sha256Hex("abc")));
    EXPECT_TRUE(phone->waitEnded());
    EXPECT_FALSE(completed());

    ReceiverSetup g;
    g.start(3);
    g.phone->writeControl(g.offer.toMessage());
    g.phone->nextControl();
    g.phone->write(FileFrame::data(0, "abc"));
    g.phone->nextControl();
    g.phone->writeControl(fileFinishMessage(g.offer, sha256Hex("abd")));
    EXPECT_EQ(g.phone->nextControl(), g.receipt("complete", 3, false));
    g.phone->drop();
    EXPECT_FALSE(g.completed());
    EXPECT_TRUE(g.target->aborted);
}

TEST_F(ReceiverFixture, IdleLimits)
{
    start(3); // the first frame's window is armed as the receiver is made
    clock.advance(kReceiverFirstFrameMicros - 1);
    EXPECT_FALSE(receiver->closed());
    clock.advance(1);
    EXPECT_TRUE(receiver->closed()) << "no frame within 120 s";
    EXPECT_FALSE(completed());

    ReceiverSetup g;
    g.start(3);
    g.phone->writeControl(g.offer.toMessage());
    g.phone->nextControl();
    g.clock.advance(kReceiverFrameMicros - 1);
    EXPECT_FALSE(g.receiver->closed());
    g.clock.advance(1);
    EXPECT_TRUE(g.receiver->closed()) << "30 s after the previous frame";
}

// The sending end against a scripted phone. Each received frame is answered by `answer`.
struct SenderSetup : WireSetup {
    std::unique_ptr<FilePeer> phone;
    std::shared_ptr<LocalFileSender> sender;
    std::shared_ptr<quenlo::test::FolderFileSource> source;
    std::shared_ptr<BoundedFileSource> bounded; // the desktop's own source, when asked for
    QTemporaryDir folder;

    // With boundedSource: the desktop's own source over `fs` (the system's file calls by default).
    void start(const QByteArray& content, std::uint64_t offered, std::function<void(quenlo::test::FolderFileSource&)> tweak = {},
               bool boundedSource = false, std::shared_ptr<platform::FileSystemPort> fs = nullptr)
    {
        reissue(offered);
        auto wire = openWire(phone, {}, FileSocketRole::send);
        ASSERT_TRUE(wire);
        phone->next();
        phone->next();
        QFile file(folder.filePath("src.bin"));
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        if (boundedSource) {
            bounded = quenlo::test::runTask(
                          WindowsSelectedFile::open(folder.filePath("src.bin"), fs ? fs : platform::nativeFileSystem()))
                          .source;
            sender = std::make_shared<LocalFileSender>(offer, bound.binding, bounded, FileSocketSendTransport::make(wire));
            return;
        }
        source = std::make_shared<quenlo::test::FolderFileSource>(folder.filePath("src.bin"));
        if (tweak)
            tweak(*source);
        sender = std::make_shared<LocalFileSender>(offer, bound.binding, source, FileSocketSendTransport::make(wire));
    }
    // Answers every request with an accepted receipt until `stopAt` requests, then calls `last`.
    FileSendOutcome run(std::function<bool(SenderSetup&, const FileFrame&, int index)> answer)
    {
        SharedResult<FileSendOutcome> outcome = sender->send();
        int index = 0;
        // Answers until the outcome or the end of the socket; the sender closes the socket before
        // its source, so the outcome may still be on its way when the socket has gone.
        while (!outcome.isDone()) {
            auto frame = phone->next(std::chrono::milliseconds(200));
            if (!frame && phone->ended)
                break; // nothing more can come
            if (!frame)
                continue;
            if (!answer(*this, *frame, index++))
                break;
        }
        EXPECT_TRUE(pumpUntil([&] { return outcome.isDone(); }));
        return outcome.isDone() ? outcome.get() : FileSendOutcome::failed;
    }
    static bool acceptAll(SenderSetup& f, const FileFrame& frame, int)
    {
        if (!frame.isControl()) {
            const auto data = frame.readData();
            f.phone->writeControl(fileReceiptMessage(f.offer, "chunk", data.offset + data.bytes.size(), true));
        } else if (frame.readControl()["kind"] == "file_offer") {
            f.phone->writeControl(fileReceiptMessage(f.offer, "offer", 0, true));
        } else {
            f.received = frame.readControl();
            f.phone->writeControl(fileReceiptMessage(f.offer, "complete", f.offer.size, true));
        }
        return true;
    }
    Json received;
};

struct SenderFixture : ::testing::Test, SenderSetup {};

TEST_F(SenderFixture, SendsTheFileAndItsHash)
{
    start(kFile, std::uint64_t(kFile.size()));
    EXPECT_EQ(run(acceptAll), FileSendOutcome::completed);
    EXPECT_EQ(received["hash"], sha256Hex(kFile));
    EXPECT_EQ(source->closes, 1);
    EXPECT_TRUE(phone->waitEnded()) << "the socket is released after the outcome";
    EXPECT_TRUE(sender->send().sameAs(sender->send())) << "one outcome, shared";
}

TEST_F(SenderFixture, Outcomes)
{
    using Answer = std::function<bool(SenderSetup&, const FileFrame&, int)>;
    auto refuseAt = [](int at, const std::string& phase, std::optional<std::uint64_t> offsetOverride = {}) -> Answer {
        return [=](SenderSetup& f, const FileFrame& frame, int index) {
            if (index != at)
                return acceptAll(f, frame, index);
            std::uint64_t offset = phase == "offer" ? 0 : phase == "complete" ? f.offer.size : 0;
            if (!frame.isControl())
                offset = frame.readData().offset + frame.readData().bytes.size();
            if (offsetOverride) {
                f.phone->writeControl(fileReceiptMessage(f.offer, phase, *offsetOverride, true));
                return true;
            }
            f.phone->writeControl(fileReceiptMessage(f.offer, phase, offset, false));
            return true;
        };
    };
    struct Case {
        const char* what;
        QByteArray content;
        std::uint64_t offered;
        std::function<void(quenlo::test::FolderFileSource&)> tweak;
        Answer answer;
        FileSendOutcome outcome;
        int dataFrames; // how many data frames the phone saw, -1: don't care
    };
    const std::vector<Case> cases = {
        {"empty file", QByteArray(), 0, {}, acceptAll, FileSendOutcome::completed, 0},
        {"offer refused", kFile, std::uint64_t(kFile.size()), {}, refuseAt(0, "offer"), FileSendOutcome::declined, 0},
        {"chunk refused", kFile, std::uint64_t(kFile.size()), {}, refuseAt(2, "chunk"), FileSendOutcome::failed, 2},
        {"finish refused", QByteArray("abc"), 3, {}, refuseAt(2, "complete"), FileSendOutcome::failed, 1},
        {"wrong-offset receipt", kFile, std::uint64_t(kFile.size()), {}, refuseAt(1, "chunk", 5), FileSendOutcome::uncertain, 1},
        {"longer source", QByteArray("abc"), 3, [](auto& s) { s.extra = "d"; }, acceptAll, FileSendOutcome::failed, 1},
        {"shorter source", QByteArray("abc"), 3, [](auto& s) { s.shortBy = 1; }, acceptAll, FileSendOutcome::failed, 1},
        {"read fails", QByteArray("abc"), 3, [](auto& s) { s.failRead = true; }, acceptAll, FileSendOutcome::failed, 0},
        {"socket dropped", kFile, std::uint64_t(kFile.size()), {},
         [](SenderSetup& f, const FileFrame&, int index) {
             if (index == 1)
                 f.phone->drop();
             else
                 f.phone->writeControl(fileReceiptMessage(f.offer, "offer", 0, true));
             return index != 1;
         },
         FileSendOutcome::uncertain, 1},
    };
    for (const auto& c : cases) {
        SenderSetup f;
        f.start(c.content, c.offered, c.tweak);
        EXPECT_EQ(f.run(c.answer), c.outcome) << c.what;
        if (c.dataFrames >= 0) {
            int data = 0;
            for (const auto& frame : f.phone->frames)
                data += frame.isControl() ? 0 : 1;
            EXPECT_EQ(data, c.dataFrames) << c.what;
        }
        EXPECT_EQ(f.source->closes, 1) << c.what;
        if (c.outcome == FileSendOutcome::completed) {
            EXPECT_EQ(f.received["hash"], sha256Hex(c.content)) << c.what;
        } else if (std::string(c.what) == "shorter source" || std::string(c.what) == "longer source") {
            EXPECT_TRUE(f.received.is_null()) << c.what << ": no finish";
        }
    }
}

// The desktop's bounded source under the sender: a file edited in place while it is sent (the size
// kept) ends the transfer failed before the finish, so the phone never keeps a torn copy whose
// digest matches what it received.
TEST(SenderOverBoundedSource, AFileEditedWhileSentEndsFailedBeforeTheFinish)
{
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "edited after the first piece" : "untouched");
        SenderSetup f;
        f.start(kFile, std::uint64_t(kFile.size()), {}, true);
        const QString path = f.folder.filePath("src.bin");
        const FileSendOutcome outcome = f.run([&](SenderSetup& s, const FileFrame& frame, int index) {
            if (edit && index == 1) {
                QFile file(path);
                file.open(QIODevice::ReadWrite);
                file.seek(kFile.size() - 10);
                file.write("0123456789");
            }
            return SenderSetup::acceptAll(s, frame, index);
        });
        EXPECT_EQ(outcome, edit ? FileSendOutcome::failed : FileSendOutcome::completed);
        if (edit)
            EXPECT_TRUE(f.received.is_null()) << "no finish was sent";
        else
            EXPECT_EQ(f.received["hash"], sha256Hex(kFile));
        EXPECT_TRUE(f.bounded->closed());
    }
}

// The program runs everything inside QCoreApplication::exec, which sleeps in the event loop and
// wakes for every event a pool thread posts. There, nothing pumps or polls: the phone answers from
// its socket's signals, and a send over the bounded source (reads, the end-of-file check and the
// close each finish on a pool thread, the close after the socket has gone) must end on its own,
// every round, whether it completes or fails on an edit.
TEST(SenderOverBoundedSource, EndsInsideTheProgramsOwnEventLoop)
{
    for (const bool edit : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(::testing::Message() << (edit ? "edited" : "untouched") << ", round " << round);
            SenderSetup f;
            f.start(kFile, std::uint64_t(kFile.size()), {}, true);
            ASSERT_TRUE(f.bounded);
            const QString path = f.folder.filePath("src.bin");
            // The wire's hello and ready are taken already; the send's frames come after them.
            const std::size_t before = f.phone->frames.size();
            std::size_t answered = before;
            QObject::connect(&f.phone->socket(), &QIODevice::readyRead, &f.phone->socket(), [&] {
                // The peer has decoded what arrived (its own handler runs first); answer each frame once.
                while (answered < f.phone->frames.size()) {
                    const FileFrame frame = f.phone->frames[answered];
                    const int index = static_cast<int>(answered - before);
                    if (edit && index == 1) {
                        QFile file(path);
                        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                        file.seek(kFile.size() - 10);
                        file.write("0123456789");
                    }
                    SenderSetup::acceptAll(f, frame, index);
                    ++answered;
                }
            });

            std::optional<SharedResult<FileSendOutcome>> outcome;
            auto watchFor = [](SharedResult<FileSendOutcome> o) -> QCoro::Task<void> {
                co_await o;
                QCoreApplication::exit(0);
            };
            std::optional<QCoro::Task<void>> watching;
            // Started from inside the loop, as the program starts a send from a click.
            QTimer::singleShot(0, [&] {
                outcome = f.sender->send();
                watching.emplace(watchFor(*outcome));
            });
            QTimer watchdog;
            watchdog.setSingleShot(true);
            QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
            watchdog.start(std::chrono::seconds(20));
            const int code = QCoreApplication::exec();
            watchdog.stop();

            ASSERT_EQ(code, 0) << "the send never ended inside the event loop";
            ASSERT_TRUE(outcome && outcome->isDone());
            EXPECT_EQ(outcome->get(), edit ? FileSendOutcome::failed : FileSendOutcome::completed);
            if (edit)
                EXPECT_TRUE(f.received.is_null()) << "no finish was sent";
            else
                EXPECT_EQ(f.received["hash"], sha256Hex(kFile));
            EXPECT_TRUE(f.bounded->closed());
        }
    }
}

// The next piece is read (and the piece just sent hashed) while a receipt is awaited. Whatever
// becomes of that read, the phone sees plain stop and wait: a piece read ahead leaves only after the
// previous one was accepted, never after a refusal or a close; a read that fails ends the send
// failed (cancelled once the send was closed) without a finish; and the file is closed exactly
// once, after its read has ended. The desktop's own source over real files, its second read
// (the first one made ahead) done, failing or held on its helper thread.
TEST(SenderReadAhead, WhatBecomesOfAPieceReadWhileAReceiptIsAwaited)
{
    enum class Read { done, fails, held };
    enum class Then { accept, refuse, close };
    struct Case {
        const char* what;
        Read read;
        Then then;
        FileSendOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"read done, receipt accepted", Read::done, Then::accept, FileSendOutcome::completed},
        {"read done, receipt refused", Read::done, Then::refuse, FileSendOutcome::failed},
        {"read done, send closed", Read::done, Then::close, FileSendOutcome::cancelled},
        {"read fails, receipt accepted", Read::fails, Then::accept, FileSendOutcome::failed},
        {"read fails, receipt refused", Read::fails, Then::refuse, FileSendOutcome::failed},
        {"read fails, send closed", Read::fails, Then::close, FileSendOutcome::cancelled},
        {"read held, receipt accepted", Read::held, Then::accept, FileSendOutcome::completed},
        {"read held, receipt refused", Read::held, Then::refuse, FileSendOutcome::failed},
        {"read held, send closed", Read::held, Then::close, FileSendOutcome::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fs = std::make_shared<quenlo::test::HookedFileSystem>();
        auto reads = std::make_shared<std::atomic<int>>(0);
        auto closes = std::make_shared<std::atomic<int>>(0);
        auto gate = std::make_shared<quenlo::test::Gate>();
        // A held read never outlives the case, whatever fails in it.
        const std::unique_ptr<quenlo::test::Gate, void (*)(quenlo::test::Gate*)> release(gate.get(),
                                                                                      [](quenlo::test::Gate* g) { g->open(); });
        fs->beforeRead = [reads, gate, read = c.read] {
            if (++*reads != 2)
                return;
            if (read == Read::fails)
                throw platform::FileSystemError("file_read_failed");
            if (read == Read::held)
                gate->wait();
        };
        fs->beforeCloseFile = [closes] { ++*closes; };

        SenderSetup f;
        f.start(kFile, std::uint64_t(kFile.size()), {}, true, fs);
        ASSERT_TRUE(f.bounded);
        SharedResult<FileSendOutcome> outcome = f.sender->send();
        ASSERT_TRUE(f.phone->nextControl()) << "the offer";
        f.phone->writeControl(fileReceiptMessage(f.offer, "offer", 0, true));
        const auto first = f.phone->next();
        ASSERT_TRUE(first && !first->isControl());
        const auto firstEnd = static_cast<std::uint64_t>(first->readData().bytes.size());
        ASSERT_TRUE(pumpUntil([&] { return reads->load() >= 2 && (c.read != Read::held || gate->reached()); }))
            << "the next piece is asked for while the first one's receipt is awaited";
        EXPECT_FALSE(f.phone->next(std::chrono::milliseconds(100))) << "nothing more leaves before the receipt";

        std::optional<SharedResult<bool>> closing;
        switch (c.then) {
        case Then::accept:
            f.phone->writeControl(fileReceiptMessage(f.offer, "chunk", firstEnd, true));
            break;
        case Then::refuse:
            f.phone->writeControl(fileReceiptMessage(f.offer, "chunk", firstEnd, false));
            break;
        case Then::close:
            closing = f.sender->close();
            break;
        }
        if (c.read == Read::held) {
            if (c.then != Then::accept) {
                EXPECT_TRUE(f.phone->waitEnded()) << "the socket goes at once";
                pumpFor(std::chrono::milliseconds(50));
                EXPECT_FALSE(outcome.isDone()) << "the send ends once its file is closed";
                EXPECT_EQ(closes->load(), 0) << "the file stays open while its read runs";
            }
            gate->open();
        }
        // Every later request is accepted.
        while (!outcome.isDone()) {
            auto frame = f.phone->next(std::chrono::milliseconds(200));
            if (!frame && f.phone->ended)
                break;
            if (frame)
                SenderSetup::acceptAll(f, *frame, 0);
        }
        ASSERT_TRUE(pumpUntil([&] { return outcome.isDone(); }));
        EXPECT_EQ(outcome.get(), c.outcome);
        int data = 0;
        for (const auto& frame : f.phone->frames)
            data += frame.isControl() ? 0 : 1;
        if (c.outcome == FileSendOutcome::completed) {
            EXPECT_EQ(data, 3);
            EXPECT_EQ(f.received["hash"], sha256Hex(kFile));
        } else {
            EXPECT_EQ(data, 1) << "the piece read ahead was never sent";
            EXPECT_TRUE(f.received.is_null()) << "no finish";
        }
        if (closing) {
            ASSERT_TRUE(pumpUntil([&] { return closing->isDone(); }));
            EXPECT_TRUE(closing->get());
        }
        EXPECT_TRUE(f.bounded->closed());
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(closes->load(), 1) << "the file is closed exactly once";
    }
}

// A file of many pieces over the desktop's own source, which reads (and hashes) several pieces
// ahead of the wire: the phone still sees plain stop and wait in file order, nothing of what was
// read ahead leaves after a refusal, a close or a failed read, the digest in the finish is the
// file's, a file edited after every byte was read ahead still ends failed, and the file is closed
// exactly once whatever happened.
TEST(SenderReadAhead, ManyPiecesQueuedAheadOfTheWire)
{
    const qsizetype pieces = 13;
    QByteArray content(pieces * 65536 - 65000, Qt::Uninitialized);
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 13) ^ (i >> 9));
    enum class Then { accept, refuse, close, edit };
    struct Case {
        const char* what;
        Then then;
        int at;       // the data frame (1-based) answered otherwise
        int failRead; // the file read (1-based) that fails, 0: none
        FileSendOutcome outcome;
        int dataFrames;
    };
    const std::vector<Case> cases = {
        {"all accepted", Then::accept, 0, 0, FileSendOutcome::completed, int(pieces)},
        {"third piece refused", Then::refuse, 3, 0, FileSendOutcome::failed, 3},
        {"closed after the fifth piece", Then::close, 5, 0, FileSendOutcome::cancelled, 5},
        {"twelfth read fails", Then::accept, 0, 12, FileSendOutcome::failed, 11},
        {"edited once everything was read ahead", Then::edit, 11, 0, FileSendOutcome::failed, int(pieces)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fs = std::make_shared<quenlo::test::HookedFileSystem>();
        auto reads = std::make_shared<std::atomic<int>>(0);
        auto closes = std::make_shared<std::atomic<int>>(0);
        fs->beforeRead = [reads, fail = c.failRead] {
            if (++*reads == fail)
                throw platform::FileSystemError("file_read_failed");
        };
        fs->beforeCloseFile = [closes] { ++*closes; };
        SenderSetup f;
        f.start(content, std::uint64_t(content.size()), {}, true, fs);
        ASSERT_TRUE(f.bounded);
        std::optional<SharedResult<bool>> closing;
        std::uint64_t expectedOffset = 0;
        const FileSendOutcome outcome = f.run([&](SenderSetup& s, const FileFrame& frame, int index) {
            if (!frame.isControl()) {
                const auto data = frame.readData();
                EXPECT_EQ(data.offset, expectedOffset) << "file order";
                expectedOffset = data.offset + std::uint64_t(data.bytes.size());
                EXPECT_EQ(QByteArray(data.bytes.toByteArray()),
                          content.mid(qsizetype(data.offset), data.bytes.size()));
            }
            if (index == c.at && c.then == Then::refuse) {
                s.phone->writeControl(fileReceiptMessage(s.offer, "chunk", expectedOffset, false));
                return true;
            }
            if (index == c.at && c.then == Then::close) {
                closing = s.sender->close();
                return false;
            }
            if (index == c.at && c.then == Then::edit) {
                // The reading ahead has met the end: every piece and the empty read.
                EXPECT_TRUE(pumpUntil([&] { return reads->load() == int(pieces) + 1; }));
                QFile file(s.folder.filePath("src.bin"));
                EXPECT_TRUE(file.open(QIODevice::ReadWrite));
                file.seek(5);
                file.write("edited");
            }
            return SenderSetup::acceptAll(s, frame, index);
        });
        EXPECT_EQ(outcome, c.outcome);
        if (closing) {
            ASSERT_TRUE(pumpUntil([&] { return closing->isDone(); }));
            EXPECT_TRUE(closing->get());
        }
        // Whatever was still on its way reaches the phone before its socket ends.
        EXPECT_TRUE(f.phone->waitEnded());
        int data = 0;
        for (const auto& frame : f.phone->frames)
            data += frame.isControl() ? 0 : 1;
        EXPECT_EQ(data, c.dataFrames);
        if (c.outcome == FileSendOutcome::completed)
            EXPECT_EQ(f.received["hash"], sha256Hex(content));
        else
            EXPECT_TRUE(f.received.is_null()) << "no finish";
        EXPECT_TRUE(f.bounded->closed());
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(closes->load(), 1) << "the file is closed exactly once";
    }
}

TEST_F(SenderFixture, SilenceAndClosing)
{
    // No receipt within 15 s of a chunk.
    start(kFile, std::uint64_t(kFile.size()));
    SharedResult<FileSendOutcome> outcome = sender->send();
    phone->next();
    phone->writeControl(fileReceiptMessage(offer, "offer", 0, true));
    ASSERT_TRUE(phone->next());
    clock.advance(kChunkReceiptMicros);
    ASSERT_TRUE(pumpUntil([&] { return outcome.isDone(); }));
    EXPECT_EQ(outcome.get(), FileSendOutcome::uncertain);

    // Closed while a chunk waits: cancelled; while the finish waits: uncertain.
    for (const bool duringFinish : {false, true}) {
        SenderSetup f;
        f.start(QByteArray("abc"), 3);
        SharedResult<FileSendOutcome> o = f.sender->send();
        f.phone->next();
        f.phone->writeControl(fileReceiptMessage(f.offer, "offer", 0, true));
        ASSERT_TRUE(f.phone->next());
        if (duringFinish) {
            f.phone->writeControl(fileReceiptMessage(f.offer, "chunk", 3, true));
            ASSERT_TRUE(f.phone->next());
        }
        auto closing = f.sender->close();
        ASSERT_TRUE(pumpUntil([&] { return o.isDone() && closing.isDone(); }));
        EXPECT_EQ(o.get(), duringFinish ? FileSendOutcome::uncertain : FileSendOutcome::cancelled);
        EXPECT_TRUE(closing.get());
        EXPECT_EQ(f.source->closes, 1);
    }
}

TEST(FileReceipt, ValidationTable)
{
    const LocalFileOffer offer{"s", std::string(48, 'a'), std::string(48, 'b'), "a.bin", 10};
    const Json good = fileReceiptMessage(offer, "chunk", 5, true);
    EXPECT_EQ(validatedFileReceipt(good, offer, 5, "chunk"), true);
    EXPECT_EQ(validatedFileReceipt(fileReceiptMessage(offer, "chunk", 5, false), offer, 5, "chunk"), false);
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
    };
    const std::vector<Case> cases = {
        {"ninth key", [](Json& m) { m["x"] = 1; }},
        {"accepted as text", [](Json& m) { m["accepted"] = "true"; }},
        {"wrong phase", [](Json& m) { m["phase"] = "offer"; }},
        {"wrong offset", [](Json& m) { m["offset"] = 6; }},
        {"offset 5.0", [](Json& m) { m["offset"] = 5.0; }},
        {"v 1.0", [](Json& m) { m["v"] = 1.0; }},
        {"other id", [](Json& m) { m["id"] = std::string(48, 'c'); }},
    };
    for (const auto& c : cases) {
        Json m = good;
        c.change(m);
        EXPECT_FALSE(validatedFileReceipt(m, offer, 5, "chunk")) << c.what;
    }
    EXPECT_FALSE(validatedFileReceipt(std::nullopt, offer, 5, "chunk"));
}

} // namespace
} // namespace quenlo::files
