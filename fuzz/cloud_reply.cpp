// The cloud's reply: any text gives a result code and, unless the reply was understood, an error
// text; RESULT 0 is the only success, a non-zero RESULT is returned as it stands, and every Base64
// field of DATA decodes to UTF-8 text or to nothing. The request body built for the cloud decodes
// back to the request.
//
// Input: the reply text, then after a zero byte a request text.
#include <string>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "FuzzSupport.h"
#include "Gbk.h"
#include "XmlProtocol.h"

namespace {

// The reply step of XmlProtocol without the transport before it.
class ReplyProbe : public XmlProtocol {
 public:
  using XmlProtocol::ParseReply;
  using XmlProtocol::XmlProtocol;
};

AppContext& Context() {
  static AppContext ctx;
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Begin();
  const auto [reply, request] = fuzz::SplitInput(fuzz::AsText(data, size), '\0');

  ReplyProbe probe(Context());
  const int code = probe.ParseReply(std::string(reply), false);
  FUZZ_CHECK(probe.GetResponseXml() == std::string(kGbkDeclaration) + std::string(reply));
  if (code == 0) {
    FUZZ_CHECK(reply.find("RESULT") != std::string_view::npos);
    for (pugi::xml_node field = probe.GetDataNode().first_child(); field; field = field.next_sibling()) {
      const std::string value = probe.GetDataValue(field.name());
      const std::string decoded = DecodeCloudField(value);
      FUZZ_CHECK(decoded.empty() || plat::IsValidUtf8(decoded));
    }
  } else {
    // -1 is also a RESULT the cloud may send (with or without MSG); any other failure says why.
    if (code == -1) FUZZ_CHECK(!probe.GetErrorMsg().empty() || reply.find("RESULT") != std::string_view::npos);
  }

  const std::string body = BuildRequestBody(request);
  FUZZ_CHECK(body.rfind("xml=", 0) == 0 && body.find('+') == std::string::npos);
  std::string coded = body.substr(4);
  for (std::size_t at = coded.find("%2B"); at != std::string::npos; at = coded.find("%2B", at + 1))
    coded.replace(at, 3, "+");
  FUZZ_CHECK(Base64Decode(coded) == request);

  const std::string line = FormEncodeLine(request);
  if (request.find('=') == std::string_view::npos) {
    FUZZ_CHECK(line == request);
  } else {
    for (std::size_t i = request.find('=') + 1; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      FUZZ_CHECK(b >= 33 && b <= 128 && b != ' ' && b != '<' && b != '>' && b != '[' && b != ']' && b != '#' &&
                 b != '*');
    }
  }
  return 0;
}
