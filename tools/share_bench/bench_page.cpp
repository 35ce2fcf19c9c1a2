#include "bench_page.h"

#include "block_code.h"
#include "support/run_task.h"

#include <QFile>
#include <QUrl>

namespace quenlo::sharebench {
namespace {

using namespace std::chrono_literals;

// @CONFIG@ is replaced by the code's geometry and the server's port.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><body><script>
const CFG = @CONFIG@;
const ws = new WebSocket("ws://127.0.0.1:" + CFG.port + "/");
const send = m => { if (ws.readyState === 1) ws.send(JSON.stringify(m)); };
const haveProcessor = typeof MediaStreamTrackProcessor === "function";
ws.onopen = () => send({type: "hello", reader: haveProcessor ? "processor" : "video-frame-callback"});

const canvas = document.createElement("canvas");
const ctx = canvas.getContext("2d", {willReadFrequently: true});
let samples = [], bad = 0;

function crc8(v) {
  let crc = 0;
  for (let s = 24; s >= 0; s -= 8) {
    crc ^= (v >>> s) & 0xff;
    for (let b = 0; b < 8; b++) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

// The painted time of the frame, or null when the code does not read cleanly.
function readCode(source, width) {
  const s = width / CFG.screenW;
  const side = CFG.block * s;
  const sw = CFG.cols * side, sh = CFG.rows * side;
  const cw = Math.max(1, Math.round(sw)), ch = Math.max(1, Math.round(sh));
  if (canvas.width !== cw || canvas.height !== ch) { canvas.width = cw; canvas.height = ch; }
  ctx.drawImage(source, CFG.left * s, CFG.top * s, sw, sh, 0, 0, cw, ch);
  const data = ctx.getImageData(0, 0, cw, ch).data;
  const level = i => {
    const cx = Math.floor(((i % CFG.cols) + 0.5) * side), cy = Math.floor((Math.floor(i / CFG.cols) + 0.5) * side);
    let sum = 0, n = 0;
    for (let dy = -2; dy <= 2; dy++)
      for (let dx = -2; dx <= 2; dx++) {
        const x = cx + dx, y = cy + dy;
        if (x < 0 || y < 0 || x >= cw || y >= ch) continue;
        const p = (y * cw + x) * 4;
        sum += data[p] + data[p + 1] + data[p + 2];
        n++;
      }
    return n ? sum / (3 * n) : 0;
  };
  const white = level(0), black = level(1);
  if (white - black < 64) return null;
  const mid = (white + black) / 2;
  let value = 0;
  for (let i = 0; i < 32; i++) value = value * 2 + (level(2 + i) > mid ? 1 : 0);
  let crc = 0;
  for (let i = 0; i < 8; i++) crc = crc * 2 + (level(34 + i) > mid ? 1 : 0);
  return crc8(value) === crc ? value : null;
}

// A snapshot asked for: the next decoded frame, whole, as PNG.
let snapshotWanted = false;
function takeSnapshot(source, width, height) {
  snapshotWanted = false;
  const c = document.createElement("canvas");
  c.width = width; c.height = height;
  c.getContext("2d").drawImage(source, 0, 0, width, height);
  send({type: "snapshot", png: c.toDataURL("image/png").replace(/^data:image\/png;base64,/, "")});
}

function onFrame(source, width, height) {
  if (snapshotWanted) takeSnapshot(source, width, height);
  const now = performance.timeOrigin + performance.now();
  const painted = readCode(source, width);
  if (painted === null) { bad++; return; }
  let d = (now % 4294967296) - painted;
  if (d < -2147483648) d += 4294967296; else if (d > 2147483648) d -= 4294967296;
  samples.push([now, d]);
}

let pc = null, generation = 0;
async function readWithProcessor(track, gen) {
  const reader = new MediaStreamTrackProcessor({track}).readable.getReader();
  while (gen === generation) {
    const {value, done} = await reader.read();
    if (done) break;
    try { onFrame(value, value.displayWidth, value.displayHeight); } finally { value.close(); }
  }
  reader.cancel().catch(() => {});
}
function readWithVideo(track, gen) {
  const v = document.createElement("video");
  v.muted = true; v.autoplay = true; v.playsInline = true;
  v.srcObject = new MediaStream([track]);
  document.body.appendChild(v);
  v.play().catch(() => {});
  const step = () => {
    if (gen !== generation) { v.remove(); return; }
    if (v.videoWidth) onFrame(v, v.videoWidth, v.videoHeight);
    v.requestVideoFrameCallback(step);
  };
  v.requestVideoFrameCallback(step);
}

let queue = Promise.resolve();
ws.onmessage = m => { queue = queue.then(() => handle(JSON.parse(m.data))).catch(e => send({type: "log", text: String(e)})); };
async function handle(msg) {
  if (msg.type === "offer") {
    if (pc) pc.close();
    const gen = ++generation;
    pc = new RTCPeerConnection({iceServers: []});
    pc.onicecandidate = e => {
      if (gen === generation && e.candidate && e.candidate.candidate)
        send({type: "ice", candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex});
    };
    pc.ontrack = e => { if (haveProcessor) readWithProcessor(e.track, gen); else readWithVideo(e.track, gen); };
    await pc.setRemoteDescription({type: "offer", sdp: msg.sdp});
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    send({type: "answer", sdp: pc.localDescription.sdp});
  } else if (msg.type === "ice") {
    const init = {candidate: msg.candidate, sdpMLineIndex: msg.sdpMLineIndex};
    if (msg.sdpMid) init.sdpMid = msg.sdpMid;
    if (pc) await pc.addIceCandidate(init);
  } else if (msg.type === "snapshot") {
    snapshotWanted = true;
  } else if (msg.type === "close") {
    ++generation;
    if (pc) { pc.close(); pc = null; }
  }
}

setInterval(async () => {
  if (samples.length || bad) { send({type: "lat", s: samples, bad: bad}); samples = []; bad = 0; }
  if (!pc) return;
  const owner = pc;
  const stats = await owner.getStats();
  if (owner !== pc) return;
  stats.forEach(r => {
    if (r.type === "inbound-rtp" && r.kind === "video")
      send({type: "stats", t: r.timestamp, bytes: r.bytesReceived || 0, headerBytes: r.headerBytesReceived || 0,
            frames: r.framesDecoded || 0, width: r.frameWidth || 0, height: r.frameHeight || 0,
            keyFrames: r.keyFramesDecoded || 0, pli: r.pliCount || 0, lost: r.packetsLost || 0, qpSum: r.qpSum || 0});
  });
}, 100);
</script></body></html>
)HTML";

} // namespace

BenchPage::BenchPage() : server_("share-bench", QWebSocketServer::NonSecureMode) {}

BenchPage::~BenchPage()
{
    socket_.reset();
    browser_.stop();
}

bool BenchPage::start(int screenWidth, int screenHeight)
{
    if (!dir_.isValid()) {
        error_ = "no temporary folder";
        return false;
    }
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
        error_ = "the page's WebSocket server did not listen";
        return false;
    }
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
        QWebSocket* next = server_.nextPendingConnection();
        if (socket_) { // one page only
            next->deleteLater();
            return;
        }
        socket_.reset(next);
        QObject::connect(next, &QWebSocket::textMessageReceived, [this](const QString& text) { handle(text); });
    });
    const Json config = {{"port", server_.serverPort()}, {"screenW", screenWidth}, {"screenH", screenHeight},
                         {"left", kCodeLeft}, {"top", kCodeTop}, {"block", kCodeBlock}, {"cols", kCodeColumns},
                         {"rows", kCodeRows}};
    QFile html(dir_.filePath("phone.html"));
    if (!html.open(QIODevice::WriteOnly)) {
        error_ = "cannot write the page";
        return false;
    }
    html.write(QByteArray(kPage).replace("@CONFIG@", QByteArray::fromStdString(config.dump())));
    html.close();

    // Headless: it never draws on the measured screen, and it need not know of it.
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    const bool started = browser_.start(QUrl::fromLocalFile(html.fileName()));
    qputenv("DISPLAY", display);
    if (!started) {
        error_ = "chromium: " + browser_.error().toStdString();
        return false;
    }
    if (!test::pumpUntil([this] { return !reader_.empty(); }, 60s)) {
        error_ = "the page never connected";
        return false;
    }
    return true;
}

void BenchPage::send(const Json& message)
{
    if (socket_)
        socket_->sendTextMessage(QString::fromStdString(message.dump()));
}

void BenchPage::requestSnapshot()
{
    snapshot_.clear();
    send(Json{{"type", "snapshot"}});
}

void BenchPage::clear()
{
    latency_.clear();
    stats_.clear();
    // The last report belongs to the page's previous connection: the next share's frame probes
    // must not be answered with frames it never decoded.
    latest_ = InboundStats{};
    unreadable_ = 0;
}

void BenchPage::handle(const QString& text)
{
    Json message;
    try {
        message = Json::parse(text.toStdString());
    } catch (...) {
        return;
    }
    const std::string type = message.value("type", "");
    if (type == "lat") {
        for (const auto& sample : message.at("s"))
            latency_.push_back({sample.at(0).get<double>(), sample.at(1).get<double>()});
        unreadable_ += message.value("bad", 0);
    } else if (type == "stats") {
        InboundStats s;
        s.atMillis = message.at("t").get<double>();
        s.bytes = message.at("bytes").get<double>();
        s.headerBytes = message.at("headerBytes").get<double>();
        s.framesDecoded = message.at("frames").get<std::int64_t>();
        s.width = message.at("width").get<int>();
        s.height = message.at("height").get<int>();
        s.keyFrames = message.value("keyFrames", std::int64_t{0});
        s.pli = message.value("pli", std::int64_t{0});
        s.lost = message.value("lost", std::int64_t{0});
        s.qpSum = message.value("qpSum", std::int64_t{0});
        latest_ = s;
        stats_.push_back(s);
    } else if (type == "snapshot") {
        snapshot_ = QByteArray::fromBase64(QByteArray::fromStdString(message.value("png", ""))).toStdString();
    } else if (type == "hello") {
        reader_ = message.value("reader", "unknown");
    } else if (onSignal) {
        onSignal(message);
    }
}

} // namespace quenlo::sharebench
