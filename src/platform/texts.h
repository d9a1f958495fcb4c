#pragma once

// The program's texts in the user's language, as far as a translation exists. The texts are
// written in English; those that count something name both forms in one ("%n cut(s)"), and the
// English translation built with the program holds the two forms, which Qt's plural rules pick
// from ("1 cut", "2 cuts"). install() runs once on the main thread before any text is made;
// countText() is then safe on any thread.

#include <QString>

class QCoreApplication;

namespace vellora::Texts {

// Loads the translation for the user's language, the English one when there is none, into
// `app`. Returns false when no translation could be loaded (the texts then read "1 cut(s)").
bool install(QCoreApplication &app);

// `text`, holding %n, for `count` in the form the language gives that count. Every such text
// needs its forms in resources/translations/vellora_en.ts (a test reads the sources for them).
QString countText(const char *text, qsizetype count);

} // namespace vellora::Texts
