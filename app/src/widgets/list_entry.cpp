/*
 * Provides the list row widget and two helpers used with it. ListEntry is a QAbstractButton
 * holding an icon, a column of title and subtitle labels, and an optional trailing control in one
 * horizontal layout; its labels let mouse events through, so a click anywhere on them reaches the
 * button. The entry paints only a hover fill and a focus ring, and nothing at all when it is not
 * tappable. placeInTabOrder repairs the Tab chain for entries created late, and styleEntryTitle
 * gives every title the same look.
 */
#include "widgets/list_entry.h"

#include "theme/app_style.h"
#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace zelk::app {

void styleEntryTitle(QLabel* title) {
  // Inside a button a label would take the button's text colour.
  title->setForegroundRole(QPalette::WindowText);
  QFont f = title->font();
  f.setWeight(QFont::DemiBold);
  title->setFont(f);
}

void placeInTabOrder(QWidget* list) {
  // A stop is a widget that takes Tab focus and is not a window of its own.
  auto stop = [](const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) && !w->isWindow(); };
  QWidget* before = list->previousInFocusChain();
  while (before != list && (!stop(before) || list->isAncestorOf(before))) before = before->previousInFocusChain();
  if (before == list) return;
  QList<QWidget*> inside;
  // Collects the list's stops in current chain order, then chains each after the one before: with
  // stop B before the list and entries E1, E2 at the end, Tab goes B, E1, E2.
  for (QWidget* w = list->nextInFocusChain(); w != list; w = w->nextInFocusChain())
    if (stop(w) && list->isAncestorOf(w)) inside << w;
  for (QWidget* w : inside) {
    QWidget::setTabOrder(before, w);
    before = w;
  }
}

ListEntry::ListEntry(const QString& icon, const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 8, 8);
  row->setSpacing(16);
  auto* lead = iconLabel(icon, AppTheme::schemeFor(palette()).onSurfaceVariant, 24, this);
  lead->setObjectName(QStringLiteral("entryIcon"));
  row->addWidget(lead, 0, Qt::AlignVCenter);
  lines_ = new QVBoxLayout();
  lines_->setSpacing(2);
  title_ = new QLabel(title, this);
  title_->setObjectName(QStringLiteral("entryTitle"));
  // Clicks on the label pass through to the button underneath.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  styleEntryTitle(title_);
  lines_->addWidget(title_);
  row->addLayout(lines_, 1);
  // The lines keep together, in the middle of the row.
  row->setAlignment(lines_, Qt::AlignVCenter);
}

QLabel* ListEntry::addSubtitle(const QString& text, const QFont* font) {
  auto* l = new QLabel(text, this);
  l->setObjectName(QStringLiteral("entrySubtitle"));
  l->setWordWrap(true);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (font) l->setFont(*font);
  setInk(l, "muted");
  lines_->addWidget(l);
  return l;
}

void ListEntry::setTrailing(QWidget* control) {
  control->setParent(this);
  // Relies on the layout being the QHBoxLayout made in the constructor, so the control lands after
  // the text column.
  static_cast<QHBoxLayout*>(layout())->addWidget(control, 0, Qt::AlignVCenter);
}

void ListEntry::setTappable(bool tappable) {
  tappable_ = tappable;
  // Leaving the Tab chain and the pointing cursor; update() repaints so a hover fill disappears at
  // once.
  setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void ListEntry::setTitle(const QString& title) {
  setText(title);
  setAccessibleName(title);
  title_->setText(title);
}

void ListEntry::enterEvent(QEnterEvent* e) {
  // paintEvent reads underMouse(), so entering and leaving must repaint for the hover fill to
  // follow the pointer.
  update();
  QAbstractButton::enterEvent(e);
}

void ListEntry::leaveEvent(QEvent* e) {
  update();
  QAbstractButton::leaveEvent(e);
}

void ListEntry::paintEvent(QPaintEvent*) {
  // A non-tappable entry draws no background of its own.
  if (!tappable_) return;
  const ColorScheme s = AppTheme::schemeFor(palette());
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by one pixel so the 2-pixel focus pen stays inside the widget.
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  // No hover fill on a disabled entry, such as every tile while a connection is being made.
  if (isEnabled() && (underMouse() || isDown())) {
    p.setPen(Qt::NoPen);
    p.setBrush(s.surfaceVariant);
    p.drawRoundedRect(box, 12, 12);
  }
  if (AppStyle::showsFocus(this)) {
    p.setPen(QPen(s.primary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, 12, 12);
  }
}

}  // namespace zelk::app
