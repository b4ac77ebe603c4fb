// ChatPanel: the chat of one session and its file transfers in one list in
// order of arrival, an input that sends on Enter, and a file picker that hands
// the chosen file to the session. The lines live in the session's ChatLog, so
// a panel can be rebuilt or moved between layouts without losing any.
//
// THREADING: GUI thread.
#pragma once

#include "service/chat_log.h"

#include <QFrame>
#include <QFuture>

#include <expected>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace zelk::app {

class ChatPanel : public QFrame {
  Q_OBJECT
 public:
  using OnText = std::function<void(const QString&)>;
  // Completes with the chosen local path, an empty text when cancelled, or
  // the error text when no picker could be shown.
  using FilePicker = std::function<QFuture<std::expected<QString, QString>>(QWidget* parent)>;
  // Opens the folder of a received file; the error text when it could not.
  using FolderOpener = std::function<std::expected<void, QString>(const QString& path)>;

  ChatPanel(ChatLog& log, OnText onSend, OnText onSendFile, std::function<void()> onClose, const QString& hint,
            FilePicker picker = {}, QWidget* parent = nullptr);

  static FilePicker defaultPicker();
  void setFolderOpener(FolderOpener opener) { opener_ = std::move(opener); }

  QPlainTextEdit* input() const { return input_; }
  QToolButton* attachButton() const { return attach_; }
  QPushButton* sendButton() const { return send_; }
  QToolButton* closeButton() const { return close_; }
  bool picking() const { return picking_; }
  // The widgets of the entries, in list order (a bubble or a transfer tile).
  int entryCount() const;
  QWidget* entryWidget(int index) const;
  QString emptyText() const;

  void send();
  void attach();

  static QString bytes(qint64 n);
  static QString clock(const QDateTime& time);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget* makeEntry(const ChatEntry& entry);
  QWidget* makeBubble(const ChatMessage& m);
  QWidget* makeTile(const FileTransfer& t);
  void insertEntry(int index, bool replace);
  void scrollToEnd();
  void setPicking(bool on);
  void fitInput();

  ChatLog& log_;
  OnText onSend_;
  OnText onSendFile_;
  FilePicker picker_;
  FolderOpener opener_;
  bool picking_ = false;
  QScrollArea* scroll_;
  QWidget* listBox_;
  QVBoxLayout* list_;
  QLabel* empty_;
  QToolButton* close_ = nullptr;
  QToolButton* attach_;
  QProgressBar* spinner_;
  QPlainTextEdit* input_;
  QPushButton* send_;
};

}  // namespace zelk::app
