#pragma once
// Tokenizing of the short texts the server and the file system hand us
// ("SAVE=<path>", folder paths). Separators are compared case-sensitively.

#include <QString>

// Returns the text before the first ptSeparator and leaves the text after it in
// ptSource. Without a separator (an empty one counts as absent) the whole text
// is returned and ptSource becomes empty, so a loop over it always ends.
QString FetchToken(QString& ptSource, const QString& ptSeparator);

// 0 for the empty text, otherwise 1 + the number of separators, counted
// without overlap as FetchToken consumes them: "a/b/" holds 3 tokens.
int CountTokens(const QString& ptText, const QString& ptSeparator);

// ptText fit for a terminal line whatever the server put in it: every control
// character (ESC and the rest of C0, DEL, C1, line and paragraph separators)
// becomes U+FFFD, so nothing can move the cursor, recolour or retitle the
// terminal, or forge a line of its own; longer texts are cut to plMaxLength
// characters ending in "…".
QString TerminalSafe(const QString& ptText, qsizetype plMaxLength);
