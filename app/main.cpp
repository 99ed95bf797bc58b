// The program's entry: the application, its title, the form, the command
// line (the words after the program name, joined by single blanks), the loop.
// The words are the program's alone: the application hands Qt only the
// program's name.
#include <string>

#include "app/main_form.h"
#include "platform/gui/application.h"
#include "resources/embedded_resources.h"
#include "sim/sim_backend.h"

namespace {

std::string CommandLine(int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      line += ' ';
    line += argv[i];
  }
  return line;
}

} // namespace

int main(int argc, char **argv) {
  kvl::resources::RegisterEmbeddedResources();
  kvl::sim::RegisterSimBackend();
  const std::string line = CommandLine(argc, argv);
  TApplication application(argc, argv);
  try {
    Application->Initialize();
    Application->SetTitle("LoaderKVL5140");
    Application->CreateForm(Form1);
    Form1->ParseCmdLine(line.c_str());
    Application->Run();
  } catch (const Exception &error) {
    Application->ShowException(error);
  } catch (...) {
    Application->ShowException(Exception(""));
  }
  return 0;
}
