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
