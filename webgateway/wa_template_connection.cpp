/*
 * Forwards each template request unchanged to the referenced client connection, which must outlive
 * this adapter; results and exceptions come straight back.
 */
#include "webgateway/wa_template_connection.h"

#include "webgateway/wa_kvrconnect.h"

namespace kovra {

std::string TKvrTemplateConnection::Read(std::string_view expression) { return connection_.Read(expression); }

void TKvrTemplateConnection::Execute(std::string_view commands) { connection_.Execute(commands); }

void TKvrTemplateConnection::Kill(std::string_view reference) { connection_.Kill(reference); }

}  // namespace kovra
