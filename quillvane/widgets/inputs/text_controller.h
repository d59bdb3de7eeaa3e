// The text of one input, shared between the field that edits it and the code
// that reads or sets it. Listeners hear every change, from either side.
#pragma once

#include <string>

#include "base/async/notifier.h"

namespace qv {

class TextController : public ChangeNotifier {
 public:
  TextController() = default;
  explicit TextController(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  void setText(std::string text) {
    if (text == text_) return;
    text_ = std::move(text);
    notifyListeners();
  }
  void clear() { setText({}); }

 private:
  std::string text_;
};

}  // namespace qv
