// SPDX-License-Identifier: GPL-3.0-or-later
#include "SettingsCheck.h"

#include "PluginProcessor.h"
#include "StateText.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace vorlix::standalone
{
namespace
{
// The framework's Standalone keeps the plug-in's state in the VALUE element of this name.
constexpr const char* stateKey = "filterState";
constexpr int maxDepth = 16;
constexpr int maxElements = 4096;

// What expat reads of the file: whether it is a settings file within the limits, and the saved
// state's text.
struct Reading
{
    XML_Parser parser = nullptr;
    int depth = 0, elements = 0;
    bool refused = false, hasState = false, inState = false;
    std::string state;

    void refuse()
    {
        refused = true;
        XML_StopParser (parser, XML_FALSE);
    }

    static void XMLCALL startElement (void* data, const XML_Char* name, const XML_Char** attributes)
    {
        auto& r = *static_cast<Reading*> (data);
        // The framework's reader matches tag names without regard to case, as it does keys.
        const auto tag = juce::String (juce::CharPointer_UTF8 (name));
        if (++r.depth > maxDepth || ++r.elements > maxElements || (r.depth == 1 && ! tag.equalsIgnoreCase ("PROPERTIES")))
            return r.refuse();

        // The framework's reader takes a value's first child, where it has one, for the value: the
        // state is taken only in the form the program writes it, as an attribute of an empty
        // element.
        if (r.inState && r.depth > 2)
            return r.refuse();

        r.inState = false;
        if (r.depth != 2 || ! tag.equalsIgnoreCase ("VALUE"))
            return;

        const XML_Char* key = nullptr;
        const XML_Char* value = nullptr;
        for (auto** a = attributes; *a != nullptr; a += 2)
        {
            if (std::strcmp (a[0], "name") == 0)
                key = a[1];
            else if (std::strcmp (a[0], "val") == 0)
                value = a[1];
        }

        if (key != nullptr && juce::String (juce::CharPointer_UTF8 (key)).equalsIgnoreCase (stateKey))
        {
            r.hasState = true;
            r.inState = true;
            r.state = value != nullptr ? value : "";
        }
    }

    static void XMLCALL endElement (void* data, const XML_Char*)
    {
        auto& r = *static_cast<Reading*> (data);
        if (r.depth-- == 2)
            r.inState = false;
    }

    // The program writes no text between tags: every value is an attribute or an element. The
    // framework's reader would take a text for a value, and its writer, which it runs on a value's
    // element, writes a null pointer for text mixed with elements two levels down.
    static void XMLCALL characters (void* data, const XML_Char* text, int length)
    {
        auto& r = *static_cast<Reading*> (data);
        for (int i = 0; i < length; ++i)
            if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
                return r.refuse();
    }

    static void XMLCALL startDoctype (void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<Reading*> (data)->refuse();
    }

    // The framework's parser can run for ever on a processing instruction inside the document;
    // the program writes none (the XML declaration is no processing instruction to expat).
    static void XMLCALL processingInstruction (void* data, const XML_Char*, const XML_Char*)
    {
        static_cast<Reading*> (data)->refuse();
    }
};

// Reads the whole file into bytes, or says why not. Only a regular file is read, and no more than
// one byte past the limit: a FIFO would block the start for ever and a device never end. Opened
// without blocking, so that a FIFO cannot stall the open itself.
juce::String readSettingsBytes (const juce::File& file, juce::MemoryBlock& bytes)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "cannot be read";

    juce::String problem;
    struct stat info
    {
    };
    if (::fstat (fd, &info) != 0)
        problem = "cannot be read";
    else if (! S_ISREG (info.st_mode))
        problem = "are not a file";
    else if (info.st_size > maxSettingsFileBytes)
        problem = "are larger than a settings file can be";
    else
    {
        // One byte more than the limit: a file that grew since fstat is still caught.
        bytes.setSize ((size_t) maxSettingsFileBytes + 1);
        size_t got = 0;
        while (got < bytes.getSize())
        {
            const auto n = ::read (fd, static_cast<char*> (bytes.getData()) + got, bytes.getSize() - got);
            if (n > 0)
                got += (size_t) n;
            else if (n == 0)
                break;
            else if (errno != EINTR)
            {
                problem = "cannot be read";
                break;
            }
        }
        if (problem.isEmpty() && got > (size_t) maxSettingsFileBytes)
            problem = "are larger than a settings file can be";
        bytes.setSize (got);
    }
    ::close (fd);
    return problem;
}

// Why the file cannot be used, or nothing.
juce::String problemOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (auto problem = readSettingsBytes (file, bytes); problem.isNotEmpty())
        return problem;

    Reading reading;
    reading.parser = XML_ParserCreate ("UTF-8");
    if (reading.parser == nullptr)
        return "cannot be read";
    XML_SetUserData (reading.parser, &reading);
    XML_SetElementHandler (reading.parser, Reading::startElement, Reading::endElement);
    XML_SetStartDoctypeDeclHandler (reading.parser, Reading::startDoctype);
    XML_SetCharacterDataHandler (reading.parser, Reading::characters);
    XML_SetProcessingInstructionHandler (reading.parser, Reading::processingInstruction);
    const auto status = XML_Parse (reading.parser, static_cast<const char*> (bytes.getData()), (int) bytes.getSize(), XML_TRUE);
    XML_ParserFree (reading.parser);

    if (status != XML_STATUS_OK || reading.refused)
        return "are not a settings file the program can read";

    // The framework's holder restores a state only when its text decodes to something.
    if (! reading.hasState || reading.state.empty())
        return {};

    juce::MemoryBlock block;
    if (! vorlix::decodeStateText (reading.state.data(), reading.state.size(), block, vorlix::maxStateTextBlockBytes))
        return "hold a state the plug-in cannot read";

    VorlixAudioProcessor probe;
    if (! vorlix::restoreCheckedState (probe, block.getData(), (int) block.getSize()))
        return "hold a state the plug-in cannot read";

    return {};
}
} // namespace

bool setAsideDamagedSettings (const juce::File& settingsFile)
{
    if (! settingsFile.exists())
        return true;

    const auto problem = settingsFile.existsAsFile() ? problemOf (settingsFile) : juce::String ("are not a file");
    if (problem.isEmpty())
        return true;

    const auto kept = settingsFile.getSiblingFile (settingsFile.getFileName() + ".bad");
    const bool moved = (! kept.exists() || kept.deleteFile()) && settingsFile.moveFileTo (kept);

    std::cerr << "vorlix: the saved settings in " << settingsFile.getFullPathName() << " " << problem
              << (moved ? "; starting with the defaults, the damaged file is kept as " + kept.getFullPathName()
                        : "; they could not be moved aside to " + kept.getFullPathName() + ": starting with the defaults, and this run's settings are not saved")
              << std::endl;
    return false;
}
} // namespace vorlix::standalone
