// ListEntry: one entry of a list as the pages show it: an icon at the start,
// a title with subtitle lines under it, and an optional control at the end.
// Every entry lays these out alike, so titles and subtitles of one list line
// up. A tappable entry is a button (text() is its title) that shows a hover
// background and, while the keyboard moves the focus, a focus ring.
//
// THREADING: GUI thread.
#pragma once

#include <QAbstractButton>
#include <QLabel>

class QVBoxLayout;

namespace zelk::app {

// Gives a list entry's title label the one title look of every list: the
// ordinary text colour (not a button's muted one) in a heavier weight.
void styleEntryTitle(QLabel* title);

// Puts the keyboard stops inside `list`, whose entries were made after the
// rest of the window and so stand at the end of its Tab order, back in
// place: right after the last stop before `list`, in the order they were made.
void placeInTabOrder(QWidget* list);

class ListEntry : public QAbstractButton {
  Q_OBJECT
 public:
  ListEntry(const QString& icon, const QString& title, QWidget* parent);

  // Adds a subtitle line in the muted colour; `font` replaces the usual one.
  QLabel* addSubtitle(const QString& text, const QFont* font = nullptr);
  // Puts a control at the entry's end.
  void setTrailing(QWidget* control);
  // An entry that only shows something: no hover, no focus.
  void setTappable(bool tappable);
  bool tappable() const { return tappable_; }

  QLabel* titleLabel() const { return title_; }
  void setTitle(const QString& title);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QLabel* title_;
  QVBoxLayout* lines_;
  bool tappable_ = true;
};

}  // namespace zelk::app
