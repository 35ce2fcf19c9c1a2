#pragma once
// A relay server for tests, on 127.0.0.1 with a certificate from a test authority. Hosts join
// rooms over "wss" (version 1 on "/", "/relay" or no path, version 2 on "/relay/v2") or raw TLS
// (version 1); phones join through a plain loopback entrance:
//   phone -> relay: {"kind":"join","role":"phone","room":ROOM}\n
//   relay -> phone: {"kind":"paired"}\n   then raw tunnel bytes both ways.
// The relay then tells the host "paired" (by default together with the phone's first bytes, in
// the same message) and passes bytes both ways until either side leaves. Tests can make it
// misbehave: no "waiting", raw bytes instead (oversized lines), "paired" with other keys,
// silence, abrupt close, and version-2 account renewal challenges of their choosing.
#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::test {

class RelayTestCa;

class FakeRelay {
public:
    struct Behaviour {
        bool sendWaiting = true;
        std::optional<Json> waitingMessage;    // replaces {"kind":"waiting"}
        std::optional<QByteArray> rawAfterJoin; // sent instead of "waiting"
        bool silent = false;                    // answer nothing at all
        bool closeAfterJoin = false;            // drop the connection right after the join
        std::optional<Json> pairedMessage;      // replaces the "paired" message
        std::optional<std::string> renewalEpoch; // version 2: "paired" carries this epoch
        bool coalesceFirstBytes = true;         // "paired" and the phone's first bytes in one message
    };

    // One host connection and its room.
    struct Room {
        std::string id;
        int version = 1;
        bool overTls = false;
        QString path;
        Json join;
        QByteArray firstWire; // the first WebSocket message or TLS read from the host, as received
        QByteArray pairedWire; // the message (or TLS write) that told the host "paired"
        std::vector<Json> controls; // version 2: control messages after the join
        qint64 tunnelBytesFromHost = 0;
        bool paired = false;
        bool closed = false;
    };

    explicit FakeRelay(const RelayTestCa& ca);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    QString wssEndpoint(const QString& path = QStringLiteral("/relay/v2")) const;
    QString tlsEndpoint() const;
    quint16 phonePort() const;

    // Applies to hosts that join after it is set.
    Behaviour behaviour;

    std::vector<std::shared_ptr<Room>> rooms() const;
    std::shared_ptr<Room> room(const std::string& id) const;
    // Host connections accepted so far (joined or not).
    int hostConnections() const;
    int openHostConnections() const;

    // Sends one message to the room's host: a line (version 1) or a control packet (version 2).
    void sendToHost(const std::string& room, const Json& message);
    // Sends raw bytes to the host as one WebSocket message or one TLS write.
    void sendRawToHost(const std::string& room, const QByteArray& bytes);
    // Version 2: an account renewal challenge with the room's renewal epoch; returns it.
    Json challenge(const std::string& room, const std::string& nonce);
    void sendRenewResult(const std::string& room, const std::string& nonce, bool accepted);
    // Tells the host "paired" without a phone, with these bytes right behind it in the same
    // message (version 1: after the line; version 2: a data packet).
    void pairWithoutPhone(const std::string& room, const QByteArray& firstBytes = {});
    // Drops the room's host connection (and its phone) at once.
    void closeRoom(const std::string& room);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quenlo::test
