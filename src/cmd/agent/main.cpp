#include "agent/records.h"
#include "agent/startup.h"

int main(int argc, char** argv) {
  // The process's single configuration and node record, handed down from here.
  agent::Records records;
  return agent::Main(argc, argv, records);
}
