// The about box: "About Kovra Collation Editor", the version and an OK button.
#pragma once

#include <QDialog>

namespace kovra {

inline constexpr const char* kCollationEditorVersion = "1.32";

class CollationAboutDialog : public QDialog {
 public:
  explicit CollationAboutDialog(QWidget* parent);
};

}  // namespace kovra
