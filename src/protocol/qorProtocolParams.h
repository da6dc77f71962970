#pragma once
// Typed command parameters and the process-wide registry of their kinds.
//
// On the wire every parameter is its one-byte kind id followed by its value;
// the registry maps kind ids to kinds so that a receiver can rebuild the
// parameter objects from the bytes alone.

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

class TqorBaseProtocolCommand;

// Received contents (streams, inflated data, bitmaps) larger than this are
// refused: a corrupt or hostile length must not make us allocate without end.
inline constexpr std::int64_t clMaxContentSize = 256 * 1024 * 1024;

class TqorBaseProtocolParam {
 public:
  virtual ~TqorBaseProtocolParam() = default;
  TqorBaseProtocolParam(const TqorBaseProtocolParam&) = delete;
  TqorBaseProtocolParam& operator=(const TqorBaseProtocolParam&) = delete;

  // Exact number of bytes WriteParam appends, kind id included.
  int Size() const { return GetSize(); }

  virtual int GetSize() const = 0;
  // Reads the value bytes (the kind id is already consumed) from the command's
  // active buffer. Throws EqorProtocolError for bytes that cannot be a value.
  virtual void ReadParam() = 0;
  // Appends kind id and value to the command's active buffer.
  virtual void WriteParam() = 0;
  int GetParamID() const;

  TqorBaseProtocolCommand* ccCommand = nullptr;  // not owned; set by the command

 protected:
  TqorBaseProtocolParam() = default;
  TqorBaseProtocolCommand& Command() const;
};

// Stands for a class reference to a kind: its type, a factory for an object
// without value (what a reader fills) and the kind's name for tools and logs.
struct TqorParamClass {
  std::type_index ccType;
  std::unique_ptr<TqorBaseProtocolParam> (*CreateEmpty)();
  const char* ctName;
};

template <class TKind>
TqorParamClass ParamClassOf() {
  return TqorParamClass{typeid(TKind), &TKind::CreateEmpty, TKind::ctKindName};
}

struct TqorProtocolParamsRegisterItem {
  int clID;
  TqorParamClass ccClass;
  int ID() const { return clID; }
  const TqorParamClass& ParamClass() const { return ccClass; }
};

class TqorProtocolParamsRegister {
 public:
  void RegisterParam(int plID, const TqorParamClass& pcClass);
  const TqorProtocolParamsRegisterItem* ItemByID(int plID) const;
  const TqorProtocolParamsRegisterItem* ItemByClass(std::type_index pcClass) const;
  int Count() const { return static_cast<int>(ccItems.size()); }
  const TqorProtocolParamsRegisterItem& Items(int plIndex) const { return ccItems.at(static_cast<std::size_t>(plIndex)); }

 private:
  std::vector<TqorProtocolParamsRegisterItem> ccItems;
};

// Filled with the ten kinds on first use (thread-safe), read-only afterwards.
const TqorProtocolParamsRegister& ParamsRegister();

// ---- the kinds -------------------------------------------------------------

#define QOR_PARAM_KIND(Class, Name)                                      \
 public:                                                                 \
  static constexpr const char* ctKindName = Name;                        \
  static std::unique_ptr<TqorBaseProtocolParam> CreateEmpty() {          \
    return std::unique_ptr<TqorBaseProtocolParam>(new Class());          \
  }                                                                      \
  int GetSize() const override;                                          \
  void ReadParam() override;                                             \
  void WriteParam() override;                                            \
                                                                         \
 private:                                                                \
  Class() = default;

class TqorProtocolByteParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolByteParam, "Byte")
 public:
  explicit TqorProtocolByteParam(std::uint8_t poValue) : coValue(poValue) {}
  std::uint8_t Value() const { return coValue; }

 private:
  std::uint8_t coValue = 0;
};

class TqorProtocolIntegerParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolIntegerParam, "Integer")
 public:
  explicit TqorProtocolIntegerParam(std::int32_t plValue) : clValue(plValue) {}
  std::int32_t Value() const { return clValue; }

 private:
  std::int32_t clValue = 0;
};

class TqorProtocolStringParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolStringParam, "String")
 public:
  explicit TqorProtocolStringParam(std::string ptValue) : ctValue(std::move(ptValue)) {}
  const std::string& Value() const { return ctValue; }

 private:
  std::string ctValue;
};

class TqorProtocolStreamParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolStreamParam, "Stream")
 public:
  // Copies the caller's bytes; the caller keeps what it passed.
  explicit TqorProtocolStreamParam(const QByteArray& pcValue) : ccValue(pcValue) {}
  const QByteArray& Value() const { return ccValue; }

 private:
  QByteArray ccValue;
};

class TqorProtocolCompressedStreamParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolCompressedStreamParam, "CompressedStream")
 public:
  explicit TqorProtocolCompressedStreamParam(const QByteArray& pcValue) : ccValue(pcValue) {}
  const QByteArray& Value() const { return ccValue; }

 private:
  const QByteArray& Compressed() const;

  QByteArray ccValue;
  // The value never changes after construction, so Size and WriteParam share
  // one compression.
  mutable std::optional<QByteArray> ccCompressed;
};

class TqorProtocolBitmapParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolBitmapParam, "Bitmap")
 public:
  // A null image travels as an empty BMP image and reads back as a null image.
  explicit TqorProtocolBitmapParam(const QImage& pcValue) : ccValue(pcValue) {}
  const QImage& Value() const { return ccValue; }
  // The BMP file image of the value, as it goes (deflated) onto the wire.
  QByteArray BmpImage() const;

 private:
  const QByteArray& Compressed() const;

  QImage ccValue;
  mutable std::optional<QByteArray> ccCompressed;
};

class TqorProtocolBooleanParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolBooleanParam, "Boolean")
 public:
  explicit TqorProtocolBooleanParam(bool pbValue) : cbValue(pbValue) {}
  bool Value() const { return cbValue; }

 private:
  bool cbValue = false;
};

class TqorProtocolDateTimeParam : public TqorBaseProtocolParam {
  QOR_PARAM_KIND(TqorProtocolDateTimeParam, "DateTime")
 public:
  // Days since 1899-12-30 00:00, the fraction being the time of day.
  explicit TqorProtocolDateTimeParam(double pdtValue) : cdtValue(pdtValue) {}
  double Value() const { return cdtValue; }

 private:
  double cdtValue = 0.0;
};
