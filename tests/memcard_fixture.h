// A virtual reader with a named memory card on a real pseudo-terminal and a
// handle opened on it, as an application would, plus helpers to look at the
// reader commands the library sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "divor.h"
#include "link/reader_handle.h"
#include "link/stream_link.h"
#include "memcard/drivers/driver.h"
#include "memcard/operation.h"
#include "reader_fixture.h"
#include "sim/card.h"
#include "sim/virtual_reader.h"

namespace divor::test {

// Reader commands of one kind.
inline bool IsScript(const Bytes& cmd) {
    return cmd.size() >= 5 && cmd[0] == 0x80 && cmd[1] == 0xFF;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Repeat(const Bytes& b, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out = out + b;
    return out;
}

// A parameterised test's name from readable text: letters and digits kept,
// a minus sign as "m", everything else as one underscore.
inline std::string TestName(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool keep =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (keep) {
            out += c;
        } else if (c == '-') {
            out += 'm';
        } else if (out.empty() || out.back() != '_') {
            out += '_';
        }
    }
    return out;
}

inline bool IsRegisterCommand(const Bytes& cmd) {
    return cmd.size() >= 5 && cmd[0] == 0x80 && cmd[1] == 0x17;
}

// Card image rows "OFFSET: XX .." for `bytes` from `offset` on, sixteen a row.
inline std::string ImageRows(size_t offset, const Bytes& bytes) {
    std::ostringstream out;
    for (size_t i = 0; i < bytes.size(); i += 16) {
        char head[24];
        std::snprintf(head, sizeof head, "%04zX:", offset + i);
        out << head;
        for (size_t j = i; j < std::min(bytes.size(), i + 16); ++j) {
            char b[4];
            std::snprintf(b, sizeof b, " %02X", bytes[j]);
            out << b;
        }
        out << "\n";
    }
    return out.str();
}

// n bytes that differ from their neighbours, from `seed` on.
inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 29 * i);
    return b;
}

// Derive with the card's name ("sle4442", ...; empty: an empty slot), or call
// Start() from the test body after setting things up.
class MemCardTest : public ::testing::Test {
  protected:
    explicit MemCardTest(std::string card = {}) : card_(std::move(card)) {}

    void SetUp() override { Start(); }
    void TearDown() override {
        if (handle != -1) CT_close(handle);
        vr.Stop();
        if (over_usb) unsetenv("DIVOR_DEVICE_DIR");
    }

    // The reader on a pseudo-terminal (serial link), or on a packet socket
    // (USB link) when `over_usb` was set before.
    void Start() {
        if (!card_.empty()) {
            std::unique_ptr<sim::Card> card = sim::MakeCard(card_);
            ASSERT_NE(card, nullptr) << "no card model " << card_;
            vr.Insert(std::move(card));
        }
        if (over_usb) {
            path = vr.ServeUsb(devices_.path(), 0);
            setenv("DIVOR_DEVICE_DIR", devices_.path().c_str(), 1);
            handle = CT_open("usb0", 0);
        } else {
            path = vr.ServeSerial();
            handle = CT_open(path.c_str(), 9600);
        }
        ASSERT_NE(handle, -1) << "cannot open " << path;
    }

    // Loads a card image into the inserted card.
    void LoadImage(const std::string& text) {
        bool ok = false;
        vr.WithCard([&](sim::Card* c) { ok = c != nullptr && c->LoadImage(text); });
        ASSERT_TRUE(ok) << text;
    }
    std::string SaveImage() {
        std::string text;
        vr.WithCard([&](sim::Card* c) { text = c != nullptr ? c->SaveImage() : ""; });
        return text;
    }

    // The bytes of one section of the card's image ("memory", ...).
    Bytes ImageSection(const std::string& name) {
        Bytes out;
        bool inside = false;
        std::istringstream lines(SaveImage());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("section ", 0) == 0) {
                inside = line.rfind("section " + name + " ", 0) == 0;
                continue;
            }
            const size_t colon = line.find(':');
            if (inside && colon != std::string::npos) {
                const Bytes row = Hex(line.substr(colon + 1));
                out.insert(out.end(), row.begin(), row.end());
            }
        }
        return out;
    }

    ReaderHandle& Record() { return *LookupReader(handle); }
    // A fresh operation of the handle's card family, for tests that call a
    // driver's steps one by one.
    CardOperation& FreshOperation() {
        op_.reset();
        op_.emplace(Record(), DriverFor(Record().CardType));
        return *op_;
    }
    uint8_t CardType() { return Record().CardType; }

    // The commands received since the last ClearCommands().
    std::vector<Bytes> Commands() const { return vr.Commands(); }
    std::vector<Bytes> Scripts() const {
        std::vector<Bytes> out;
        for (Bytes& c : vr.Commands()) {
            if (IsScript(c)) out.push_back(std::move(c));
        }
        return out;
    }
    void ClearCommands() { vr.ClearTrace(); }

    // Detects the card and insists on the type.
    void Detect(uint8_t expected) {
        uint8_t type = 0;
        ASSERT_EQ(MEM_GetType(handle, &type), 0x9000);
        ASSERT_EQ(type, expected);
    }

    sim::VirtualReader vr;
    std::string path;
    int32_t handle = -1;
    bool over_usb = false;

  private:
    std::optional<CardOperation> op_;
    std::string card_;
    TempDir devices_;
};

}  // namespace divor::test
