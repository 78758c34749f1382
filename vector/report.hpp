// The choice of every table's candidate at import, as the modules report it.
// The one file of vector/ that knows of Python.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "table.hpp"

namespace nimbra::vector {

// The module attributes __vector__: which candidate each block function
// chose at import, {"exp": "avx512", ...}; and __vector_candidates__: how
// each of its candidates stands, {"exp": {"avx512": "chosen", "avx2":
// "available", "scalar": "available"}, ...}, best first.
template <class... Choice>
void report(pybind11::module_ &m, const Choice &...choices) {
    pybind11::dict report, candidates;
    auto standings = [](const choice &c) {
        pybind11::dict out;
        for (int k = 0; k < c.listed; ++k) {
            const candidate each = c.order[static_cast<std::size_t>(k)];
            out[name_of(each)] = name_of(c.candidates[static_cast<std::size_t>(each)]);
        }
        return out;
    };
    ((report[choices.function] = name_of(choices.used)), ...);
    ((candidates[choices.function] = standings(choices)), ...);
    m.attr("__vector__") = report;
    m.attr("__vector_candidates__") = candidates;
}

// Chooses each table's candidate, under the NIMBRA_VECTOR ceiling, and
// reports the choices.
template <class... Table>
void choose_and_report(pybind11::module_ &m, Table &...tables) {
    choose_ceiling();
    report(m, choose(tables)...);
}

}  // namespace nimbra::vector
