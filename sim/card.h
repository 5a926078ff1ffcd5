// A card model: a plain object that sees what the reader does and answers,
// with no I/O of its own. Microprocessor cards take whole commands (APDUs);
// memory cards see contact levels and drive levels of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace divor::sim {

// Contact lines of the card slot, by the numbers contact scripts use.
enum Line : uint8_t {
    kLineClk = 0,
    kLineAux1 = 1,
    kLineIo = 2,
    kLineRst = 3,
    kLineAux4 = 4,
    kLineAux5 = 5,
    kLineAux6 = 6,
    kLineAux7 = 7,
};
inline constexpr int kLineCount = 8;

inline bool LineLevel(uint8_t levels, uint8_t line) {
    return ((static_cast<unsigned>(levels) >> line) & 1u) != 0;
}
// Edges of one line between two sets of levels.
inline bool LineRose(uint8_t previous, uint8_t levels, uint8_t line) {
    return !LineLevel(previous, line) && LineLevel(levels, line);
}
inline bool LineFell(uint8_t previous, uint8_t levels, uint8_t line) {
    return LineLevel(previous, line) && !LineLevel(levels, line);
}

class Card {
  public:
    virtual ~Card() = default;

    // The name the card is known by ("sle4442", "iso7816", ...).
    virtual std::string_view Kind() const = 0;

    // Power and reset: the reader applies power when the card is inserted.
    virtual void PowerOn() {}

    // ---- microprocessor cards (reader command 00 12 and card commands)
    virtual bool IsMicroprocessor() const { return false; }
    virtual std::vector<uint8_t> AnswerToReset() { return {}; }
    // Returns the answer bytes followed by SW1 SW2 (up to 256 + 2 bytes).
    virtual std::vector<uint8_t> Transmit(std::span<const uint8_t> apdu) {
        (void)apdu;
        return {0x6E, 0x00};
    }

    // ---- memory cards (contact scripts)
    // Called whenever the level of any line changes; `levels` has bit n set
    // when line n is high. The card sees every edge, one line at a time.
    virtual void OnLines(uint8_t previous, uint8_t levels) {
        (void)previous;
        (void)levels;
    }
    // The lines the card holds low right now (bit n = line n). Every line is
    // a wired AND of the reader's output and the card's, with a pull-up.
    virtual uint8_t PullsLow() const { return 0; }
    // Time passing without edges (operation bytes 0x80 and above), in
    // microseconds, for write cycles and busy times.
    virtual void Elapse(uint32_t microseconds) { (void)microseconds; }

    // ---- card images: the card's whole state as text (see sim/README.md)
    virtual std::string SaveImage() const = 0;
    // Returns false (card unchanged) when the text is not an image of this kind.
    virtual bool LoadImage(std::string_view text) = 0;
};

using CardFactory = std::function<std::unique_ptr<Card>()>;

struct CardKind {
    std::string name;
    std::string description;
    CardFactory make;
};

// Card files register themselves with a static CardRegistration; the sim
// library is linked as objects, so every card file is present.
struct CardRegistration {
    CardRegistration(std::string name, std::string description, CardFactory make);
};

const std::vector<CardKind>& CardKinds();
std::unique_ptr<Card> MakeCard(std::string_view name);  // nullptr for an unknown name
// The card in the slot when none is named: divor-sim and the divor tool's own
// virtual reader start with the same one.
inline constexpr std::string_view kDefaultCard = "sle4442";

}  // namespace divor::sim
