// What the preferences accept from the user's typing, and the mark a field carries
// while its text cannot work. A marked field's text is not stored; the sheet refuses
// to close while a field is marked, so nothing else the user typed is lost. Checks are
// pure functions (any thread); marking is for the main thread.
#pragma once

#include <QString>

#include <optional>

class QLineEdit;
class QWidget;

namespace app {

// Each check answers what is wrong with the text, in words for the user, or an empty
// text when it is fine.

// A remote server's port: a whole number from 1 to 65535.
QString serverPortProblem(const QString &text);
// A remote server's host: a name or address, not empty, without blanks.
QString hostProblem(const QString &text);
// A server's display alias: empty (no alias), or text without "@" (which would read as
// the start of another server name) and without control characters.
QString aliasProblem(const QString &text);
// The local server's port: empty (the standard port) or a whole number from 0 to 65535;
// 0 also means the standard port.
QString localPortProblem(const QString &text);
// The local server's Bonjour name: empty (the product name) or at most 63 bytes.
QString serviceNameProblem(const QString &text);
// The local server's Bonjour type: empty (the default) or "_name._tcp" / "_name._udp".
QString serviceTypeProblem(const QString &text);
// The access token: empty or 0 (no token), or a whole number below 2^64.
QString tokenProblem(const QString &text);

// The number of a text its check accepts; 0 for an empty text.
qint64 portNumber(const QString &text);
quint64 tokenNumber(const QString &text);

// Marks the field with problem (a reddish background, the problem as its tool tip) or,
// for an empty problem, takes the mark away. Main thread.
void markField(QLineEdit *field, const QString &problem);
bool isMarked(const QWidget *field);
// Checks the field's text with check and marks it accordingly; true when it is fine.
bool checkField(QLineEdit *field, QString (*check)(const QString &));

} // namespace app
