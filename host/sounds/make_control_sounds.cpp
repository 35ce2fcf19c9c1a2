// Writes the four control sounds (short clicks, 16-bit mono PCM at 48 kHz) into the folder named
// on the command line. The sounds are synthesised here, not recorded: decaying tones and a
// fixed-seed noise burst, quantised by plain rounding without dither, so every run writes the
// same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct Partial {
    double frequency; // Hz
    double level;     // peak share
    double decay;     // seconds to fall to 1/e
};

struct Click {
    double start;      // seconds
    double noiseLevel; // peak share of the noise burst
    double noiseDecay; // seconds to fall to 1/e
    std::vector<Partial> partials;
};

struct Sound {
    const char* name;
    double length; // seconds
    double gain;   // peak of the whole sound, below full scale
    std::uint32_t seed;
    double brightness; // 0 (dull noise) to 1 (bright noise)
    std::vector<Click> clicks;
};

// A small xorshift generator: the same noise on every machine.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed ? seed : 1) {}
    double next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<double>(state_) / 2147483648.0 - 1.0;
    }

private:
    std::uint32_t state_;
};

std::vector<double> render(const Sound& sound)
{
    const int frames = static_cast<int>(sound.length * kRate);
    std::vector<double> out(static_cast<std::size_t>(frames), 0.0);
    for (const Click& click : sound.clicks) {
        Noise noise(sound.seed + static_cast<std::uint32_t>(click.start * 1000));
        double low = 0.0;
        const int first = static_cast<int>(click.start * kRate);
        for (int i = first; i < frames; ++i) {
            const double t = static_cast<double>(i - first) / kRate;
            // A 0.3 ms rise keeps the onset from being a hard step.
            const double rise = std::min(1.0, t / 0.0003);
            // One-pole low-pass; brightness mixes the raw noise back in.
            const double raw = noise.next();
            low += 0.25 * (raw - low);
            const double shaped = sound.brightness * raw + (1.0 - sound.brightness) * low;
            double value = click.noiseLevel * shaped * std::exp(-t / click.noiseDecay);
            for (const Partial& partial : click.partials)
                value += partial.level * std::sin(2.0 * kPi * partial.frequency * t) * std::exp(-t / partial.decay);
            out[static_cast<std::size_t>(i)] += rise * value;
        }
    }
    // Normalise to the sound's peak and fade the last 3 ms to silence.
    double peak = 0.0;
    for (double v : out)
        peak = std::max(peak, std::fabs(v));
    const int fade = static_cast<int>(0.003 * kRate);
    for (int i = 0; i < frames; ++i) {
        double v = peak > 0.0 ? out[static_cast<std::size_t>(i)] / peak * sound.gain : 0.0;
        if (i >= frames - fade)
            v *= static_cast<double>(frames - 1 - i) / fade;
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

void put16(std::string& out, std::uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string wave(const std::vector<double>& samples)
{
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);         // linear PCM
    put16(out, 1);         // mono
    put32(out, kRate);     // samples per second
    put32(out, kRate * 2); // bytes per second
    put16(out, 2);         // block alignment
    put16(out, 16);        // bits per sample
    out += "data";
    put32(out, dataBytes);
    for (double v : samples) {
        const long q = std::lround(std::max(-1.0, std::min(1.0, v)) * 32767.0);
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(q)));
    }
    return out;
}

const std::vector<Sound>& sounds()
{
    static const std::vector<Sound> all = {
        {"mouse_soft", 0.030, 0.35, 0x1234567u, 0.15, {{0.0, 0.5, 0.002, {{1100.0, 0.8, 0.004}, {2300.0, 0.2, 0.002}}}}},
        {"mouse_crisp", 0.022, 0.55, 0x2345671u, 0.85, {{0.0, 1.0, 0.0012, {{3600.0, 0.5, 0.002}, {6100.0, 0.25, 0.001}}}}},
        {"keyboard_soft", 0.045, 0.40, 0x3456712u, 0.10, {{0.0, 0.4, 0.003, {{180.0, 0.6, 0.008}, {640.0, 0.5, 0.005}}}}},
        {"keyboard_mechanical",
         0.070,
         0.60,
         0x4567123u,
         0.70,
         {{0.0, 0.9, 0.0015, {{2500.0, 0.5, 0.003}, {4200.0, 0.3, 0.0015}}},
          {0.028, 0.6, 0.002, {{900.0, 0.5, 0.006}, {220.0, 0.4, 0.010}}}}},
    };
    return all;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    for (const Sound& sound : sounds()) {
        const std::string path = folder + "/" + sound.name + ".wav";
        const std::string bytes = wave(render(sound));
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
