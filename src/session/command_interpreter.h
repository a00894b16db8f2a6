// Turns a session's bytes into command lines, runs the commands and sends every reply through
// the one reply step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class Server;
struct Session;

constexpr size_t kReadChunk = 8192;
constexpr size_t kInputLimit = 65535;
constexpr int kMaxRecipients = 100;
constexpr int32_t kDiscardLimit = 25000;

// The text after the last LF of a reply, or the whole reply.
std::string LastLine(std::string_view reply);
// The bare address of a MAIL FROM or RCPT TO argument or of a header value.
std::string StripAddress(std::string_view text);
// Removes quoted texts and parenthesised comments from a header value.
std::string RemoveQuoted(std::string_view text);
// Adds an address to a folded recipient list.
void AppendRecipient(std::string& list, std::string_view address);
// A byte count as the 552 replies give it.
std::string SizeText(int64_t bytes);

class CommandInterpreter {
  public:
    explicit CommandInterpreter(Server& server) : server_(server) {}

    // One read event of a slot: at most kReadChunk bytes.
    void OnRead(int slot, std::string_view data);
    // Error counting, DoS strikes, logging, footer, send.
    void SendReply(int slot, std::string reply);

  private:
    // Handles one command line; false when no reply is due.
    bool Dispatch(int slot, Session& s, const std::string& line, std::string* reply);
    std::string Helo(int slot, Session& s, const std::string& word, std::string arg);
    std::string MailFrom(int slot, Session& s, const std::string& arg);
    std::string RcptTo(int slot, Session& s, const std::string& arg);

    Server& server_;
};

}  // namespace velmora
