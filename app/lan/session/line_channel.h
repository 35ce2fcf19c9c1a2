#pragma once
// The phone's line: one UTF-8 JSON object per line, each ended by a line feed, over a TLS socket
// (any transport ends as one). LineDecoder splits bytes into lines; LineChannel owns the socket,
// hands each line to its owner, writes lines and reports the end of the connection exactly once.
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QTcpSocket;
class QSslSocket;

namespace quenlo {

// Splits a byte stream into lines. A line is at most kMaxLineBytes bytes before its line feed; a
// carriage return is an ordinary byte. add() throws FormatError "empty_message" (two line feeds in
// a row, or one at the start), "message_too_large" (byte 8193 of a line) or "invalid_utf8" (a
// line that is not strict UTF-8); the partial line is dropped and the rest of the chunk is not
// looked at. A failure thrown by the line handler passes through unchanged.
class LineDecoder {
public:
    static constexpr std::size_t kMaxLineBytes = 8192;
    using LineHandler = std::function<void(std::string line)>;

    explicit LineDecoder(LineHandler onLine);

    // Feeds one received chunk; delivers every complete line in it, in order, synchronously.
    // The decoder touches none of its own state after a handler call that throws, so a handler
    // may destroy the decoder's owner as long as it then throws.
    void add(std::string_view chunk);

    // Bytes of the incomplete line held so far.
    std::size_t buffered() const { return buffer_.size(); }

private:
    LineHandler onLine_;
    std::string buffer_;
};

// One phone connection. Everything runs on the thread's event loop; callbacks run synchronously
// from socket events. The owner may delete the channel from inside either callback.
class LineChannel : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxLineBytes = LineDecoder::kMaxLineBytes;
    // Longest wait for the socket to flush and close in sendAndClose().
    static constexpr std::int64_t kCloseFlushMicros = 250 * kMicrosPerMilli;
    // Output the peer has not taken yet beyond which the line is closed: a peer that stops reading
    // but keeps sending (each heartbeat is answered) would otherwise grow this side's buffer for
    // as long as the line lives.
    static constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;
    // Lines handed to the owner per turn of the event loop; the rest wait for the next turn, so one
    // peer's backlog never sits in front of another peer's lines.
    static constexpr std::size_t kLinesPerTurn = 16;
    // Received lines waiting for their turn; beyond this the socket is not read until they are
    // handed on (the bytes wait in the socket).
    static constexpr std::size_t kMaxPendingLines = 512;
    // Bytes taken from the socket at a time.
    static constexpr std::int64_t kReadChunkBytes = 16 * 1024;

    using ClosedHandler = std::function<void()>;
    using LineHandler = std::function<void(const std::string& line)>;

    // Takes ownership of a connected socket (a QSslSocket once encrypted, or a plain QTcpSocket)
    // and starts listening at once. Bytes the socket already holds, or an end that already
    // happened, are handled on the next turn of the event loop, never inside the constructor.
    // Lines are read as soon as the socket has them and handed on at most kLinesPerTurn per turn
    // of the event loop, in order. A line handler that throws ends the channel. The clock times
    // the close wait and stamps each line with the moment it was read.
    LineChannel(QTcpSocket* socket, ClosedHandler onClosed, LineHandler onLine, Clock& clock = systemClock(),
                QObject* parent = nullptr);
    // Destroys the socket if still held, without calling the closed handler.
    ~LineChannel() override;

    // Inside the line handler: the clock's reading when the line being handled was read from the
    // socket (it may have waited a few turns since).
    std::int64_t lineReadAtMicros() const { return lineReadAt_; }
    // Lines read and not yet handed on.
    std::size_t pendingLines() const { return pending_.size(); }
    // Input the owner has not finished with: the line being handed on, lines read and waiting, or
    // bytes in the socket's buffers (not the system's: see socket()). Neither reads nor waits.
    bool inputWaiting() const;
    // Bytes written and not yet taken by the network (both the plain and the encrypted buffer).
    std::int64_t unsentBytes() const;

    // The socket while the channel holds it; nullptr once released.
    QTcpSocket* socket() const { return socket_; }
    // The socket as a TLS socket, or nullptr (plain socket or released).
    QSslSocket* sslSocket() const;

    // No more lines are sent or delivered (set by close() and at the start of sendAndClose()).
    bool isClosed() const { return closed_; }
    // The socket is destroyed and the end has been reported.
    bool isReleased() const { return released_; }

    // Writes the message as compact JSON (keys in order, UTF-8) on one line. Same failures as
    // sendLine(), plus FormatError "invalid_utf8" for a string that is not UTF-8.
    void send(const Json& message);
    // Writes the text and a line feed. Nothing is written on a closed channel. Throws
    // FormatError "message_too_large" (more than 8192 bytes, or a line feed inside) and writes
    // nothing, leaving the channel open. When the unsent output then passes kMaxUnsentBytes the
    // channel stops sending and delivering at once and ends (close()) on the next turn of the
    // event loop, so the caller is never re-entered.
    void sendLine(std::string_view text);

    // Sends a last message, then lets the socket flush and close for at most 250 ms, then ends
    // the channel. Completes at once on a closed channel; a failed send just ends the channel.
    QCoro::Task<void> sendAndClose(Json message);

    // Ends the channel: destroys the socket (unsent output discarded) and calls the closed
    // handler. Idempotent: the end is reported once, whatever ends the channel first.
    void close();

private:
    struct PendingLine {
        std::string text;
        std::int64_t readAtMicros = 0;
    };

    void readAvailable();
    void onSocketEnded();
    // Reads from the socket into the pending lines (up to kMaxPendingLines unless `all`); a
    // malformed input marks the channel failed and stops reading.
    void readInput(bool all);
    // Hands pending lines to the owner: all of them when `all`, else at most kLinesPerTurn, going
    // on in a later turn when more wait. Ends the channel after the last one when the input
    // failed or ended. Returns false when the channel was destroyed meanwhile.
    bool deliver(bool all);
    void postResume();

    QTcpSocket* socket_;
    ClosedHandler onClosed_;
    LineHandler onLine_;
    Clock& clock_;
    LineDecoder decoder_;
    std::deque<PendingLine> pending_;
    std::int64_t chunkReadAt_ = 0;
    std::int64_t lineReadAt_ = 0;
    bool resumePosted_ = false;
    // Inside the line handler.
    bool handing_ = false;
    // The input failed (malformed bytes) or ended: no more reading; the channel ends once the
    // lines before the fault are handed on.
    bool inputFailed_ = false;
    bool inputEnded_ = false;
    bool closed_ = false;
    bool released_ = false;
    // Cleared by the destructor; callbacks check it before touching the channel again.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Settled when the socket has closed (or the channel ended) during sendAndClose().
    std::optional<SharedResult<void>> closeWait_;
};

} // namespace quenlo
