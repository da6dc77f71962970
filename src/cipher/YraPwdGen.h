#pragma once
// TYraPwdGen makes random passwords of 3 to 15 characters: a capital letter
// first, at most one placed digit and one punctuation mark at random places,
// letters (and digits, when allowed) everywhere else, and never two equal
// characters side by side before the optional upper-casing.

#include <QString>
#include <stdexcept>

class EWrongLength : public std::runtime_error {
 public:
  EWrongLength();
};

class TYraPwdGen {
 public:
  TYraPwdGen() = default;

  int Length() const { return FLength; }
  // Accepts 3 to 15; otherwise throws EWrongLength and keeps the old value.
  void SetLength(int plValue);
  bool Digits() const { return FDigits; }
  void SetDigits(bool pbValue) { FDigits = pbValue; }
  bool Special() const { return FSpecial; }
  void SetSpecial(bool pbValue) { FSpecial = pbValue; }
  // When false the password is upper-cased.
  bool SmallLetters() const { return FSmallLetters; }
  void SetSmallLetters(bool pbValue) { FSmallLetters = pbValue; }
  // Empty until CreatePassword runs.
  const QString& PassWord() const { return FPassWord; }

  // Safe to call on different generators from several threads at once.
  void CreatePassword();

 private:
  int FLength = 6;
  QString FPassWord;
  bool FDigits = true;
  bool FSpecial = false;
  bool FSmallLetters = true;
};
