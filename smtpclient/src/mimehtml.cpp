/*
 * Labels HTML as such; MimeText converts the line ends.
 */
#include "mimehtml.h"

MimeHtml::MimeHtml(const QString& html)
    : MimeText("text/html; charset=utf-8", html)
{
}

MimeHtml::~MimeHtml() = default;
