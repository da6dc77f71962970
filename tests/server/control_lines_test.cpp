// The control interface's reader without a descriptor: request lines cut out
// of pieces of any size, blank lines skipped, an overlong line refused once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "qorControlReader.h"
#include "qorSessionControl.h"
#include "qorSessionHost.h"

TEST(ControlLines, OneOutcomePerRequestLineWhateverThePieces) {
  TqorSessionHost lHost(TqorServerConfig{}, TqorSessionHostOptions{});
  TqorSessionControl lControl(lHost);
  const std::string lInput = "{\"action\":\"users\",\"id\":1}\r\n\n \t\r\n" + std::string(40, 'x') +
                             "\n{\"action\":\"check_alive\",\"user\":\"anna@example.org\",\"id\":2}\n"
                             "{\"action\":\"users\",\"id\":3}";
  for (const std::size_t lPiece : {std::size_t{1}, std::size_t{5}, lInput.size()}) {
    std::vector<std::string> lOutcomes;
    TqorControlLines lLines(lControl, [&](const std::string& l) { lOutcomes.push_back(l); }, 32);
    for (std::size_t lAt = 0; lAt < lInput.size(); lAt += lPiece) {
      lLines.Add(std::string_view(lInput).substr(lAt, lPiece));
    }
    lLines.Finish();
    ASSERT_EQ(lOutcomes.size(), 4u) << "pieces of " << lPiece;
    EXPECT_EQ(nlohmann::json::parse(lOutcomes[0])["id"], 1);
    EXPECT_EQ(nlohmann::json::parse(lOutcomes[1])["error"], "request line longer than 32 bytes");
    // The check_alive line is longer than 32 bytes too.
    EXPECT_EQ(nlohmann::json::parse(lOutcomes[2])["error"], "request line longer than 32 bytes");
    // The last line, without its line break, still counts.
    EXPECT_EQ(nlohmann::json::parse(lOutcomes[3])["id"], 3);
  }
  lHost.Stop();
}
