// Binding strength of SQLite's operators, shared by the parser and the
// printer so that what one reads the other writes back with the same
// grouping. A higher number binds tighter; all binary operators associate
// to the left.
#pragma once

#include "sql/ast.h"

namespace qv::sql::precedence {

inline constexpr int kOr = 1;
inline constexpr int kAnd = 2;
inline constexpr int kNot = 3;
inline constexpr int kEquality = 4;  // = != IS IN LIKE BETWEEN ISNULL ...
inline constexpr int kComparison = 5;
inline constexpr int kBitwise = 6;  // & | << >>
inline constexpr int kAdditive = 7;
inline constexpr int kMultiplicative = 8;
inline constexpr int kConcat = 9;  // || -> ->>
inline constexpr int kCollate = 10;
inline constexpr int kUnary = 11;  // - + ~
inline constexpr int kPrimary = 12;

inline int of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Or: return kOr;
    case BinaryOp::And: return kAnd;
    case BinaryOp::Eq:
    case BinaryOp::NotEq:
    case BinaryOp::Is:
    case BinaryOp::IsNot:
    case BinaryOp::IsDistinctFrom:
    case BinaryOp::IsNotDistinctFrom: return kEquality;
    case BinaryOp::Less:
    case BinaryOp::LessEq:
    case BinaryOp::Greater:
    case BinaryOp::GreaterEq: return kComparison;
    case BinaryOp::BitAnd:
    case BinaryOp::BitOr:
    case BinaryOp::ShiftLeft:
    case BinaryOp::ShiftRight: return kBitwise;
    case BinaryOp::Add:
    case BinaryOp::Sub: return kAdditive;
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::Mod: return kMultiplicative;
    case BinaryOp::Concat:
    case BinaryOp::Extract:
    case BinaryOp::ExtractText: return kConcat;
  }
  return kPrimary;
}

}  // namespace qv::sql::precedence
