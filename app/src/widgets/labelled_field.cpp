/*
 * Builds shared form pieces from plain widgets: a captioned line edit with an icon at its start
 * and an optional widget at its end, a heading row of icon and title, and a card heading made from
 * that row sized like a text button. Colours come from the scheme for the parent's palette, so
 * parent must not be null.
 */
#include "widgets/labelled_field.h"

#include "theme/app_theme.h"
#include "theme/icons.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace zelk::app {

QLineEdit* addLabelledField(QBoxLayout* layout, const QString& label, const QString& icon, QWidget* parent,
                            QWidget* trailing) {
  const ColorScheme s = AppTheme::schemeFor(parent->palette());
  auto* caption = new QLabel(label, parent);
  caption->setProperty("fieldLabel", true);
  QFont f = caption->font();
  f.setPointSizeF(f.pointSizeF() * 0.9);
  caption->setFont(f);
  auto* field = new QLineEdit(parent);
  field->setAccessibleName(label);
  // The buddy link lets a mnemonic in the caption move the focus to the field.
  caption->setBuddy(field);
  field->addAction(materialIcon(icon, s.onSurfaceVariant), QLineEdit::LeadingPosition);
  layout->addWidget(caption);
  if (!trailing) {
    layout->addWidget(field);
  } else {
    // With a trailing widget, the field takes all spare width of the row and the widget keeps its
    // own size.
    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    row->addWidget(field, 1);
    row->addWidget(trailing);
    layout->addLayout(row);
    QWidget::setTabOrder(field, trailing);  // the keyboard reaches them as they are read
  }
  return field;
}

QWidget* iconHeading(const QString& icon, const QString& text, double scale, QWidget* parent) {
  const ColorScheme s = AppTheme::schemeFor(parent->palette());
  auto* w = new QWidget(parent);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* title = new QLabel(text, w);
  title->setObjectName(QStringLiteral("headingText"));
  QFont f = title->font();
  f.setPointSizeF(f.pointSizeF() * scale);
  f.setWeight(QFont::Medium);
  title->setFont(f);
  // The icon's side is the title font's line height, so a title scaled by 1.4 gets an icon 1.4
  // times as tall as usual.
  const int side = QFontMetrics(f).height();
  row->addWidget(iconLabel(icon, s.primary, side, w));
  row->addWidget(title, 1);
  return w;
}

QWidget* cardHeading(const QString& icon, const QString& text, QWidget* parent) {
  QWidget* heading = iconHeading(icon, text, 1.4, parent);
  // A temporary text button, polished with the same property so the style applies, gives the
  // height to match; it is destroyed on return.
  QPushButton probe(QStringLiteral("Add"));
  probe.setProperty("textButton", true);
  probe.ensurePolished();
  heading->setMinimumHeight(probe.sizeHint().height());
  return heading;
}

}  // namespace zelk::app
