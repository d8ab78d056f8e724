/*
 * Supplies the text pieces that the instruction classes share: the destination head, the operands,
 * the joined field texts and the finished line. A missing mnemonic or empty field text makes the
 * whole line empty, which is how a caller sees that nothing could be printed.
 */
#include "instruction.h"

Instruction::Instruction(unsigned int rsb, unsigned int rss, unsigned int tag)
    : mRsb(rsb), mRss(rss), mTag(tag), mNs(0) {}

Instruction::~Instruction() {}

std::string Instruction::GetInstructionRSB() const { return std::to_string(mRsb); }

std::string Instruction::GetInstructionTag() const {
  return mTag == NO_REGISTER ? std::string() : std::to_string(mTag);
}

// Left out when it equals the tag. RSB 3, tag 1, RSS 9 gives the head "R3.1.9"; with RSS 1 it is
// "R3.1".
std::string Instruction::GetInstructionRSS() const {
  return mRss == mTag ? std::string() : std::to_string(mRss);
}

void Instruction::SetNs(int ns) { mNs = ns; }

std::string Instruction::GetInstructionHead() const {
  std::string head = "R" + GetInstructionRSB();
  const std::string tag = GetInstructionTag();
  if (!tag.empty()) {
    head += "." + tag;
  }
  const std::string rss = GetInstructionRSS();
  if (!rss.empty()) {
    head += "." + rss;
  }
  return head;
}

// Zero means no ns was given, so the field keeps whatever it already holds.
void Instruction::ApplyNs(CALBitfield& nsField) const {
  if (mNs != 0) {
    nsField.SetFieldValue(static_cast<unsigned int>(mNs));
  }
}

std::string Instruction::OperandText(unsigned int rsb, unsigned int tag) {
  return ", R" + std::to_string(rsb) + "." + std::to_string(tag);
}

std::string Instruction::PresentOperandText(const InstructionOperand& op) {
  return Present(op) ? OperandText(op.rsb, op.tag) : std::string();
}

std::string Instruction::JoinFieldTexts(CALBitfield* fields, const uint8_t* order, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += fields[order[i]].PrintILM();
  }
  return text;
}

std::string Instruction::ComposeLine(const char* mnemonic, const std::string& operands,
                                     const std::string& fieldTexts) const {
  if (mnemonic == nullptr || fieldTexts.empty()) {
    return std::string();
  }
  return std::string(mnemonic) + " " + GetInstructionHead() + operands + fieldTexts + ";\n";
}
