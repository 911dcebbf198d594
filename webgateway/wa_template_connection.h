// What the page templates need of a server connection: Read, Execute and Kill. A request
// that the server refuses raises an exception derived from std::runtime_error, as
// TKvrConnect does with its default error handler (htException).
#pragma once

#include <string>
#include <string_view>

namespace kovra {

class TKvrConnect;

class TTemplateConnection {
 public:
  virtual ~TTemplateConnection() = default;
  // The value of an M expression.
  virtual std::string Read(std::string_view expression) = 0;
  virtual void Execute(std::string_view commands) = 0;
  virtual void Kill(std::string_view reference) = 0;
};

// The templates' requests over the gateway's own client connection.
class TKvrTemplateConnection : public TTemplateConnection {
 public:
  explicit TKvrTemplateConnection(TKvrConnect& connection) : connection_(connection) {}
  std::string Read(std::string_view expression) override;
  void Execute(std::string_view commands) override;
  void Kill(std::string_view reference) override;

 private:
  TKvrConnect& connection_;
};

}  // namespace kovra
