#pragma once
// TRCXEncoderDecoder wraps a text of up to 999 characters into a "code": an
// upper-case hexadecimal text of a nominal length, made of a four-byte header,
// random pad bytes, the encrypted text and random filler, all encrypted a
// second time. Only a holder of both keys can check and decode it.
//
// Encoding: set KeyA, KeyB, Data and FieldLen, call Encode, read Encoded.
// Decoding: set KeyA, KeyB and Encoded; only when CheckCode is true call
// Decode and read Data.

#include <QString>
#include <stdexcept>
#include <string>

class ERCXConversionError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

class TRCXEncoderDecoder {
 public:
  const QString& Data() const { return ctData; }
  void SetData(const QString& ptValue) { ctData = ptValue; }
  const std::string& Encoded() const { return ctEncoded; }
  void SetEncoded(const std::string& ptValue) { ctEncoded = ptValue; }
  int FieldLen() const { return clFieldLen; }
  void SetFieldLen(int plValue) { clFieldLen = plValue; }
  const QString& KeyA() const { return ctKeyA; }
  void SetKeyA(const QString& ptValue) { ctKeyA = ptValue; }
  const QString& KeyB() const { return ctKeyB; }
  void SetKeyB(const QString& ptValue) { ctKeyB = ptValue; }

  // (FieldLen - 8) / 2, truncated toward zero. Encode does not enforce it.
  int MaxDataLen() const;

  // Throws ERCXConversionError when Data has more than 999 characters, which
  // the three header digits cannot describe.
  void Encode();
  // Does nothing for a code of 8 characters or fewer. Throws
  // ERCXConversionError, leaving Data unchanged, on a code that fails CheckCode.
  void Decode();
  bool CheckCode() const;

  // The byte count of the code before hexadecimal conversion; above a
  // FieldLen of 255 it varies by a random 0..9 on every call.
  int GetCodeSize() const;
  // True when every character is a decimal digit 0 to 9, and for the empty text.
  static bool IsNumber(const QString& ptText);

 private:
  QString ctData;
  std::string ctEncoded;
  int clFieldLen = 0;
  QString ctKeyA;
  QString ctKeyB;
};

// The code of ptText made with the key pair ptKeyA/ptKeyB and field length
// plFieldLen: one encoder, used once.
std::string RCXEncodeWith(const QString& ptKeyA, const QString& ptKeyB, const QString& ptText, int plFieldLen);
