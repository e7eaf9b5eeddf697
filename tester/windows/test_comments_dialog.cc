/*
 * Loads the existing comments as plain text, so markup in them shows literally.
 */
#include "windows/test_comments_dialog.h"

TestCommentsDialog::TestCommentsDialog(const QString& comments, QWidget* parent, Qt::WindowFlags f)
    : QDialog(parent, f) {
  ui.setupUi(this);
  ui.commentsEdit->setPlainText(comments);
}
