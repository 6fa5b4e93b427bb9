// Messages for the compression tests: sizes from 0 bytes to 1 MiB, mostly
// small, in four kinds of content. Terminal-like text that ends inside a
// long repeat is what makes Beast 1.81's inflater lose messages.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vorlix::ws::testing {

constexpr size_t kMaxMessage = 1 << 20;

struct TestMessage {
  std::string data;
  bool binary = false;
};

inline void AppendRandom(std::string& out, size_t n, std::mt19937_64& rng) {
  while (n >= 8) {
    uint64_t v = rng();
    out.append(reinterpret_cast<const char*>(&v), 8);
    n -= 8;
  }
  while (n-- > 0) out.push_back(static_cast<char>(rng()));
}

// Lines as a shell or a full-screen program paints them: words, padding
// runs, repeated lines, escape sequences.
inline void AppendTerminalText(std::string& out, size_t size, std::mt19937_64& rng) {
  static constexpr std::string_view kWords[] = {
      "total",   "drwxr-xr-x", "root", "4096",   "Dec", "25",         "08:00",      "vorlix-agent",
      "\x1b[0m", "\x1b[1;32m", "$ ",   "ls -la", "ok",  "-rw-r--r--", "  PID USER", "0.0"};
  std::string line;
  while (out.size() < size) {
    switch (rng() % 5) {
      case 0:
        out.append(1 + rng() % 2000, ' ');
        break;
      case 1:
        if (!line.empty()) {
          for (size_t r = 1 + rng() % 40; r > 0 && out.size() < size; --r) out += line;
        }
        break;
      default:
        line.clear();
        for (size_t w = 1 + rng() % 12; w > 0; --w) {
          line += kWords[rng() % std::size(kWords)];
          line.append(1 + rng() % 6, ' ');
        }
        line += "\r\n";
        out += line;
    }
  }
  out.resize(size);
}

// Message `index` of the run with `seed`: both ends make it alike.
inline TestMessage MakeMessage(uint64_t seed, uint64_t index) {
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL + index);
  size_t size;
  uint64_t pick = rng() % 1000;
  if (pick < 5) {
    size = 0;
  } else if (pick < 7) {
    size = kMaxMessage;
  } else if (pick < 850) {
    size = rng() % (16 * 1024);
  } else if (pick < 980) {
    size = 16 * 1024 + rng() % (112 * 1024);
  } else {
    size = rng() % (kMaxMessage + 1);
  }
  TestMessage m;
  m.data.reserve(size + 4096);
  switch (rng() % 4) {
    case 0:  // incompressible
      m.binary = true;
      AppendRandom(m.data, size, rng);
      break;
    case 1:  // a screen of text, ending in padding or a repeated line as often as not
      AppendTerminalText(m.data, size, rng);
      if (rng() % 2 == 0 && size > 0) {
        size_t tail = std::min(size, static_cast<size_t>(1 + rng() % 4000));
        m.data.replace(size - tail, tail, tail, rng() % 2 == 0 ? ' ' : '=');
      }
      break;
    case 2:  // one byte over and over
      m.data.assign(size, static_cast<char>('!' + rng() % 90));
      break;
    default:  // text and noise in turns
      m.binary = true;
      while (m.data.size() < size) {
        size_t n = 1 + rng() % 8192;
        if (rng() % 2 == 0) {
          AppendRandom(m.data, n, rng);
        } else {
          AppendTerminalText(m.data, m.data.size() + n, rng);
        }
      }
      m.data.resize(size);
  }
  return m;
}

}  // namespace vorlix::ws::testing
