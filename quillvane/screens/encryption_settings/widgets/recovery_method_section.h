// The "Access methods" section of the Data access page: its heading with
// "Add access method", the lock sentence during a local recovery, the targets
// that could not be read, one AccessMethodCard per current method (or the
// empty-state box) and the collapsed entry of older and legacy records.
// Stateless: the page builds it again from its inventory after every load,
// and every button hands its method to the page's operations.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/access/personal_access_method_manager.h"
#include "quillvane/widgets/feedback/accessible_help_button.h"

namespace qv::encryption_settings {

using AccessMethodOperation = std::function<void(const access::PersonalAccessMethod&)>;

// One current method: type and label, where it was made, one line per target
// and, for a method this device can manage, "Verify", "Replace" and "Revoke".
class AccessMethodCard : public Gtk::Frame {
 public:
  struct Inputs {
    access::PersonalAccessMethod method;
    bool managementLocked = false;
    AccessMethodOperation onVerify;
    AccessMethodOperation onReplace;
    AccessMethodOperation onRevoke;
  };

  explicit AccessMethodCard(Inputs inputs);

  const access::PersonalAccessMethod& method() const { return inputs_.method; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& creationContext() { return context_; }
  // "<target>: <state>" per target.
  std::vector<std::string> targetLines() const;
  // Absent for a method this device cannot manage.
  Gtk::Button* verifyButton() { return actions_ ? &verify_ : nullptr; }
  Gtk::Button* replaceButton() { return actions_ ? &replace_ : nullptr; }
  Gtk::Button* revokeButton() { return actions_ ? &revoke_ : nullptr; }

 private:
  Inputs inputs_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label title_;
  Gtk::Label context_;
  std::vector<Gtk::Label*> target_lines_;
  bool actions_ = false;
  Gtk::Box buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button verify_;
  Gtk::Button replace_;
  Gtk::Button revoke_;
};

class RecoveryMethodSection : public Gtk::Box {
 public:
  struct Inputs {
    access::PersonalAccessMethodInventory inventory;
    std::function<void()> onAdd;
    AccessMethodOperation onVerify;
    AccessMethodOperation onReplace;
    AccessMethodOperation onRevoke;
    // A local recovery hold exists: every change is refused.
    bool managementLocked = false;
    // The Personal status is anything but notSetUp.
    bool canAdd = true;
  };

  explicit RecoveryMethodSection(Inputs inputs);
  ~RecoveryMethodSection() override;

  // Absent unless `canAdd`.
  Gtk::Button* addButton() { return add_.get(); }
  AccessibleHelpButton& helpButton() { return help_; }
  // Absent unless locked.
  Gtk::Label* lockedLabel() { return locked_.get(); }
  // "<target>: <message>" per target that could not be read.
  std::vector<std::string> targetErrors() const;
  // Absent while there are current methods.
  Gtk::Widget* emptyBox() { return empty_.get(); }
  const std::vector<std::unique_ptr<AccessMethodCard>>& cards() const { return cards_; }

  // The older-records entry; absent without older or legacy records.
  Gtk::Button* olderHeader() { return older_header_.get(); }
  Gtk::Label* olderTitle() { return older_title_.get(); }
  bool olderExpanded() const { return older_revealer_ && older_revealer_->get_reveal_child(); }
  // Each row inside it as (title, subtitle).
  const std::vector<std::pair<std::string, std::string>>& olderRows() const { return older_row_texts_; }

 private:
  void buildHeading();
  void buildTargetErrors();
  void buildMethods();
  void buildOlderRecords();
  void addOlderRow(const std::string& title, const std::string& subtitle);

  Inputs inputs_;
  Gtk::Box heading_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image key_icon_;
  Gtk::Label heading_title_;
  std::unique_ptr<Gtk::Button> add_;
  Gtk::Box intro_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label intro_text_;
  AccessibleHelpButton help_;
  std::unique_ptr<Gtk::Label> locked_;
  std::vector<std::unique_ptr<Gtk::Label>> target_errors_;
  std::unique_ptr<Gtk::Box> empty_;
  std::vector<std::unique_ptr<AccessMethodCard>> cards_;
  std::unique_ptr<Gtk::Box> older_;
  std::unique_ptr<Gtk::Button> older_header_;
  std::unique_ptr<Gtk::Label> older_title_;
  std::unique_ptr<Gtk::Revealer> older_revealer_;
  std::vector<std::pair<std::string, std::string>> older_row_texts_;
};

}  // namespace qv::encryption_settings
