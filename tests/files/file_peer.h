#pragma once
// The far end of a file socket as a test scripts it: writes any frame or raw bytes, collects the
// frames it receives, notices the end of the connection.
#include "files/file_frame.h"
#include "support/run_task.h"

#include <QSslSocket>

#include <memory>
#include <optional>
#include <vector>

namespace quenlo::files::test {

class FilePeer {
public:
    explicit FilePeer(std::unique_ptr<QSslSocket> socket)
        : socket_(std::move(socket)), decoder_([this](FileFrame f) { frames.push_back(std::move(f)); })
    {
        QObject::connect(socket_.get(), &QIODevice::readyRead, socket_.get(), [this] { readAll(); });
        QObject::connect(socket_.get(), &QAbstractSocket::disconnected, socket_.get(), [this] { ended = true; });
    }
    ~FilePeer()
    {
        if (socket_)
            socket_->disconnect();
    }

    void write(const FileFrame& frame) { socket_->write(frame.encode()); }
    void writeControl(const Json& message) { write(FileFrame::control(message)); }
    void writeRaw(const QByteArray& bytes) { socket_->write(bytes); }
    void drop()
    {
        socket_->disconnect();
        socket_->abort();
        ended = true;
    }

    // The next frame not taken yet, within the real-time limit. Once the connection has ended no
    // frame can come and it answers at once, but only after giving the event loop a turn: a
    // caller polling it until some outcome is done (the sender closes the socket before its
    // source, whose close finishes on a pool thread) would otherwise spin without ever running
    // the loop that delivers that outcome.
    std::optional<FileFrame> next(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        quenlo::test::pumpUntil([&] { return taken_ < frames.size() || ended; }, limit);
        if (taken_ < frames.size())
            return frames[taken_++];
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return std::nullopt;
    }
    std::optional<Json> nextControl(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto frame = next(limit);
        if (!frame || !frame->isControl())
            return std::nullopt;
        return frame->readControl();
    }
    bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return quenlo::test::pumpUntil([&] { return ended; }, limit);
    }
    QSslSocket& socket() { return *socket_; }

    std::vector<FileFrame> frames;
    bool ended = false;

private:
    void readAll()
    {
        try {
            decoder_.add(socket_->readAll());
        } catch (...) {
            decodeFailed = true;
        }
    }
    std::unique_ptr<QSslSocket> socket_;
    FileFrameDecoder decoder_;
    std::size_t taken_ = 0;

public:
    bool decodeFailed = false;
};

// Runs a task in the background; the optional fills when it ends.
template <typename T>
std::shared_ptr<std::optional<T>> spawn(QCoro::Task<T> task)
{
    auto out = std::make_shared<std::optional<T>>();
    auto drive = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> {
        o->emplace(co_await std::move(t));
    };
    auto running = drive(std::move(task), out);
    (void)running;
    return out;
}

} // namespace quenlo::files::test
