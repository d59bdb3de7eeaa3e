#pragma once

// The JSON library's value type, parser and serializer, compiled once in
// instances.cc instead of in every object that parses or dumps JSON: they
// were a fifth of the code the test tree generates. The test tree's
// precompiled headers carry this header, and every target given one links
// qv_json. Nothing changes in what the code does: an object that does not
// see these declarations compiles its own copy, as before.

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

// KIND is `extern` for the declarations and empty for the one definition.
// Parsers for the inputs the code parses: a std::string, a literal or a
// std::string_view (a pointer pair), and a stream.
// BASIC is the value type's own name: an instantiation cannot go by its alias.
#define QV_JSON_INSTANCES(KIND, BASIC, JSON)                                                                 \
  KIND template class BASIC;                                                                                 \
  KIND template class nlohmann::detail::iter_impl<const JSON>;                                               \
  KIND template class nlohmann::detail::serializer<JSON>;                                                    \
  KIND template class nlohmann::detail::json_sax_dom_parser<JSON>;                                           \
  KIND template class nlohmann::detail::json_sax_dom_callback_parser<JSON>;                                  \
  KIND template class nlohmann::detail::lexer<JSON, nlohmann::detail::iterator_input_adapter<const char*>>;   \
  KIND template class nlohmann::detail::parser<JSON, nlohmann::detail::iterator_input_adapter<const char*>>;  \
  KIND template class nlohmann::detail::lexer<JSON,                                                          \
                                              nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  KIND template class nlohmann::detail::parser<JSON,                                                         \
                                               nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  KIND template class nlohmann::detail::lexer<JSON, nlohmann::detail::input_stream_adapter>;                 \
  KIND template class nlohmann::detail::parser<JSON, nlohmann::detail::input_stream_adapter>;

QV_JSON_INSTANCES(extern, nlohmann::basic_json<>, nlohmann::json)
QV_JSON_INSTANCES(extern, nlohmann::basic_json<nlohmann::ordered_map>, nlohmann::ordered_json)
