// Writes des_sbox_circuits.h: each DES S-box as a circuit of AND, AND-NOT, OR
// and XOR gates for the bitsliced path (des_bitslice.cpp). Not part of the
// library build; run it from this directory after changing the generator:
//
//   g++ -std=c++20 -O2 -I.. des_sbox_gen.cpp -o /tmp/des_sbox_gen &&
//   /tmp/des_sbox_gen > des_sbox_circuits.h && clang-format -i des_sbox_circuits.h
//
// Every output bit is a multiplexer tree over the six input bits, built from
// the S-box table of des_tables.h. Gates are shared by the function they
// compute (a 64-entry truth table), so a sub-function that one tree or one
// output already built costs nothing in the next. For each S-box the
// generator tries every order of the input bits in the trees and every order
// of the four outputs, and keeps the smallest circuit.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "crypto/des_tables.h"

namespace {

using Truth = uint64_t;  // bit m: the function's value for S-box input m

constexpr Truth kAll = ~Truth{0};

enum class Op { kInput, kZero, kOnes, kAnd, kAndNot, kOr, kXor };

struct Gate {
    Op op;
    int a;
    int b;
    Truth truth;
};

// Input variable i (0 = first bit of the 6-bit group, its most significant).
Truth InputTruth(unsigned i) {
    Truth t = 0;
    for (unsigned m = 0; m < 64; ++m) {
        if ((m >> (5 - i) & 1) != 0) t |= Truth{1} << m;
    }
    return t;
}

Truth OutputTruth(unsigned box, unsigned bit) {
    Truth t = 0;
    for (unsigned m = 0; m < 64; ++m) {
        const unsigned row = (m >> 4 & 2) | (m & 1);
        const unsigned col = m >> 1 & 15;
        if ((divor::crypto::des_tables::kS[box][row][col] >> (3 - bit) & 1) != 0) {
            t |= Truth{1} << m;
        }
    }
    return t;
}

// The function with input i fixed to `value`, as a function of all six.
Truth Cofactor(Truth f, unsigned i, bool value) {
    const Truth v = InputTruth(i);
    const unsigned shift = 1u << (5 - i);
    return value ? (f & v) | (f & v) >> shift : (f & ~v) | (f & ~v) << shift;
}

class Circuit {
  public:
    Circuit() {
        Add(Gate{Op::kZero, -1, -1, 0});
        Add(Gate{Op::kOnes, -1, -1, kAll});
        for (unsigned i = 0; i < 6; ++i)
            Add(Gate{Op::kInput, static_cast<int>(i), -1, InputTruth(i)});
    }

    const std::vector<Gate>& gates() const { return gates_; }
    int Zero() const { return 0; }
    int Ones() const { return 1; }
    int Input(unsigned i) const { return 2 + static_cast<int>(i); }
    Truth TruthOf(int g) const { return gates_[static_cast<size_t>(g)].truth; }

    int Find(Truth t) const {
        const auto it = by_truth_.find(t);
        return it == by_truth_.end() ? -1 : it->second;
    }

    int Make(Op op, int a, int b) {
        const Truth x = TruthOf(a);
        const Truth y = TruthOf(b);
        Truth t = 0;
        switch (op) {
            case Op::kAnd:
                t = x & y;
                break;
            case Op::kAndNot:
                t = ~x & y;
                break;
            case Op::kOr:
                t = x | y;
                break;
            case Op::kXor:
                t = x ^ y;
                break;
            default:
                break;
        }
        const int found = Find(t);
        if (found >= 0) return found;
        return Add(Gate{op, a, b, t});
    }

    // f = f0 where input v is 0, f1 where it is 1.
    int Mux(unsigned v, int f0, int f1) {
        const Truth t0 = TruthOf(f0);
        const Truth t1 = TruthOf(f1);
        const int in = Input(v);
        if (t0 == t1) return f0;
        if (t0 == 0) return Make(Op::kAnd, in, f1);
        if (t1 == 0) return Make(Op::kAndNot, in, f0);
        if (t0 == ~t1) return Make(Op::kXor, f0, in);
        if (t1 == kAll) return Make(Op::kOr, f0, in);
        const int diff = Find(t0 ^ t1);
        if (diff >= 0) return Make(Op::kXor, f0, Make(Op::kAnd, in, diff));
        const int low = Find(~TruthOf(in) & t0);
        const int high = Find(TruthOf(in) & t1);
        if (low >= 0 || high >= 0) {
            return Make(Op::kOr, Make(Op::kAndNot, in, f0), Make(Op::kAnd, in, f1));
        }
        return Make(Op::kXor, f0, Make(Op::kAnd, in, Make(Op::kXor, f0, f1)));
    }

    // The tree for f, splitting on order[depth], order[depth + 1], ...
    int Build(Truth f, const std::array<unsigned, 6>& order, unsigned depth) {
        const int found = Find(f);
        if (found >= 0) return found;
        const int complement = Find(~f);
        if (complement >= 0) return Make(Op::kXor, complement, Ones());
        const unsigned v = order[depth];
        const int f0 = Build(Cofactor(f, v, false), order, depth + 1);
        const int f1 = Build(Cofactor(f, v, true), order, depth + 1);
        return Mux(v, f0, f1);
    }

  private:
    int Add(const Gate& g) {
        gates_.push_back(g);
        const int id = static_cast<int>(gates_.size()) - 1;
        by_truth_.emplace(g.truth, id);
        return id;
    }

    std::vector<Gate> gates_;
    std::map<Truth, int> by_truth_;
};

// The gates the outputs depend on; the others are left over from trees that
// found a cheaper way to a function they had started building.
std::vector<bool> Live(const Circuit& circuit, const std::vector<int>& outputs) {
    const auto& gates = circuit.gates();
    std::vector<bool> live(gates.size(), false);
    for (const int out : outputs) live[static_cast<size_t>(out)] = true;
    for (size_t g = gates.size(); g-- > 8;) {
        if (!live[g]) continue;
        live[static_cast<size_t>(gates[g].a)] = true;
        live[static_cast<size_t>(gates[g].b)] = true;
    }
    return live;
}

size_t LiveGates(const Circuit& circuit, const std::vector<int>& outputs) {
    const std::vector<bool> live = Live(circuit, outputs);
    return static_cast<size_t>(std::count(live.begin() + 8, live.end(), true));
}

struct Best {
    Circuit circuit;
    std::array<int, 4> outputs{};
    size_t gates = SIZE_MAX;
};

// Outputs in the order `outputs_order`, each with the input order that adds
// the fewest gates to what the earlier outputs built.
void TryOutputOrder(unsigned box, const std::array<unsigned, 4>& outputs_order, Best& best) {
    Circuit circuit;
    std::array<int, 4> outputs{};
    std::vector<int> built;
    for (const unsigned bit : outputs_order) {
        std::array<unsigned, 6> order{0, 1, 2, 3, 4, 5};
        Circuit chosen;
        int chosen_out = -1;
        size_t chosen_size = SIZE_MAX;
        do {
            Circuit trial = circuit;
            const int out = trial.Build(OutputTruth(box, bit), order, 0);
            std::vector<int> with = built;
            with.push_back(out);
            const size_t size = LiveGates(trial, with);
            if (size < chosen_size) {
                chosen_size = size;
                chosen = trial;
                chosen_out = out;
            }
        } while (std::next_permutation(order.begin(), order.end()));
        circuit = chosen;
        outputs[bit] = chosen_out;
        built.push_back(chosen_out);
    }
    const size_t size = LiveGates(circuit, built);
    if (size < best.gates) {
        best.gates = size;
        best.circuit = circuit;
        best.outputs = outputs;
    }
}

std::string Name(int g) {
    if (g == 0) return "zero";
    if (g == 1) return "ones";
    if (g < 8) return "x" + std::to_string(g - 2);
    return "t" + std::to_string(g);
}

void Emit(unsigned box, const Best& best) {
    const auto& gates = best.circuit.gates();
    const std::vector<bool> live =
        Live(best.circuit, std::vector<int>(best.outputs.begin(), best.outputs.end()));
    std::printf("\n// S%u: %zu gates.\n", box + 1, best.gates);
    std::printf("template <typename W>\n[[gnu::always_inline]] ");
    std::printf(
        "inline void Sbox%u(W x0, W x1, W x2, W x3, W x4, W x5, [[maybe_unused]] W ones, W& y0, "
        "W& y1, W& y2, W& y3) {\n",
        box + 1);
    for (size_t g = 8; g < gates.size(); ++g) {
        if (!live[g]) continue;
        const Gate& gate = gates[g];
        const std::string a = Name(gate.a);
        const std::string b = Name(gate.b);
        std::string expr;
        switch (gate.op) {
            case Op::kAnd:
                expr = a + " & " + b;
                break;
            case Op::kAndNot:
                expr = "~" + a + " & " + b;
                break;
            case Op::kOr:
                expr = a + " | " + b;
                break;
            case Op::kXor:
                expr = a + " ^ " + b;
                break;
            default:
                break;
        }
        std::printf("    const W %s = %s;\n", Name(static_cast<int>(g)).c_str(), expr.c_str());
    }
    for (unsigned bit = 0; bit < 4; ++bit) {
        std::printf("    y%u ^= %s;\n", bit, Name(best.outputs[bit]).c_str());
    }
    std::printf("}\n");
}

}  // namespace

int main() {
    std::printf(
        "// Generated by des_sbox_gen.cpp from the S-box tables of des_tables.h: do not\n"
        "// edit. Each SboxN takes the six input bits of S-box N (x0 first, the most\n"
        "// significant), one bit per lane of W, and XORs its four output bits (y0 first,\n"
        "// the most significant) into y0 to y3. `ones` is W with every bit set.\n"
        "#pragma once\n\n"
        "namespace divor::crypto::des_sboxes {\n");
    for (unsigned box = 0; box < 8; ++box) {
        Best best;
        std::array<unsigned, 4> outputs_order{0, 1, 2, 3};
        do {
            TryOutputOrder(box, outputs_order, best);
        } while (std::next_permutation(outputs_order.begin(), outputs_order.end()));
        Emit(box, best);
    }
    std::printf("\n}  // namespace divor::crypto::des_sboxes\n");
    return 0;
}
