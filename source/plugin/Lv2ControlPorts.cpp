// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2ControlPorts.h"

#include "Lv2Metadata.h"

#include <cmath>
#include <utility>

namespace vorlix
{
// Carries parameter values between the processor and LV2 control ports, and describes those ports
// as Turtle text. The text writers, ControlPorts and UiPortWriter get their parameter list from
// portParameters, so slot i means the same parameter everywhere and the bundle's port numbers
// match the running instance. Host to plug-in, connect stores a pointer and apply turns moved port
// values into parameter changes. Plug-in to host, portEvent notes what the host holds and
// writeChanges sends only what differs from it.
void setLv2Parameter (juce::AudioProcessor&, juce::AudioProcessorParameter&, float normalised) noexcept;
}

namespace vorlix::lv2
{
namespace
{
// The first NUMPARAMETERPORTS parameters of the processor, which are those of the layout.
std::array<juce::AudioProcessorParameter*, numParameterPorts> portParameters (juce::AudioProcessor& processor)
{
    std::array<juce::AudioProcessorParameter*, numParameterPorts> result {};
    const auto& all = processor.getParameters();
    jassert (all.size() == numParameterPorts);

    // Both bounds are checked because jassert vanishes in release builds; with fewer parameters
    // the remaining slots stay null, which the port classes test for.
    for (int i = 0; i < numParameterPorts && i < all.size(); ++i)
        result[(size_t) i] = all[i];

    return result;
}

juce::String number (float value)
{
    // The fewest digits that read back as the same float, always as a decimal (xsd:decimal).
    juce::String text;
    for (int digits = 1; digits <= 9; ++digits)
    {
        // Trimming stops at the decimal point, so whole numbers keep their zeros: 10 gives "10.0",
        // then "10.", which reads back equal and leaves as "10.0". If nine digits still don't
        // match, the nine-digit text is used.
        text = juce::String (value, digits).trimCharactersAtEnd ("0");
        if ((float) text.getDoubleValue() == value)
            break;
    }
    return text.endsWithChar ('.') ? text + "0" : text;
}
} // namespace

juce::String portSymbol (const juce::AudioProcessorParameter& parameter)
{
    const auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&parameter);
    // A parameter without an ID is named by its index, so its symbol would change if the layout
    // order did.
    const auto id = withId != nullptr ? withId->paramID : juce::String (parameter.getParameterIndex());
    return juce::URL::addEscapeChars (id, true).replaceCharacter ('%', '_');
}

float plainValue (const juce::AudioProcessorParameter& parameter) noexcept
{
    // getValue is normalised to 0..1, so a ranged parameter is converted back to its own units.
    if (const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (&parameter))
        return ranged->convertFrom0to1 (ranged->getValue());

    return parameter.getValue();
}

void writeParameterPortsTtl (juce::OutputStream& out, juce::AudioProcessor& processor, int firstIndex)
{
    const auto parameters = portParameters (processor);

    for (int i = 0; i < numParameterPorts; ++i)
    {
        const auto* parameter = parameters[(size_t) i];
        const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter);
        // Skipping a slot doesn't renumber the later ones: the index comes from i, as it does in
        // connect and portEvent.
        if (ranged == nullptr)
            continue;

        const auto& range = ranged->getNormalisableRange();
        out << " , [\n"
            << "\t\ta lv2:InputPort , lv2:ControlPort ;\n"
            << "\t\tlv2:index " << (firstIndex + i) << " ;\n"
            << "\t\tlv2:symbol \"" << portSymbol (*parameter) << "\" ;\n"
            << "\t\tlv2:name \"" << parameter->getName (1024) << "\" ;\n"
            << "\t\tlv2:default " << number (ranged->convertFrom0to1 (ranged->getDefaultValue())) << " ;\n"
            << "\t\tlv2:minimum " << number (range.start) << " ;\n"
            << "\t\tlv2:maximum " << number (range.end);

        // The bits are a menu of their three modes; the gains and the blend are continuous.
        if (parameter->isDiscrete())
        {
            // The maximum above was left without a semicolon so that this block can continue the
            // entry or the closing bracket can end it.
            out << " ;\n\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n"
                << "\t\tlv2:scalePoint ";

            const auto steps = parameter->getNumSteps();
            for (int step = 0; step < steps; ++step)
            {
                // Spreads the steps evenly over 0..1: three steps give 0, 0.5 and 1. The jmax
                // avoids dividing by zero when there is a single step.
                const auto normalised = (float) step / (float) juce::jmax (1, steps - 1);
                out << (step != 0 ? " , " : "") << "[\n"
                    << "\t\t\trdfs:label \"" << scalePointLabel (*parameter, normalised) << "\" ;\n"
                    << "\t\t\trdf:value " << number (ranged->convertFrom0to1 (normalised)) << "\n"
                    << "\t\t]";
            }
        }

        out << " ;\n\t]";
    }
}

juce::String presetPortValuesTtl (juce::AudioProcessor& processor)
{
    juce::String text ("\tlv2:port ");
    const auto parameters = portParameters (processor);

    // Every slot is dereferenced here, so the processor must have at least numParameterPorts
    // parameters.
    for (int i = 0; i < numParameterPorts; ++i)
        text << (i != 0 ? " , " : "") << "[\n"
             << "\t\tlv2:symbol \"" << portSymbol (*parameters[(size_t) i]) << "\" ;\n"
             << "\t\tpset:value " << number (plainValue (*parameters[(size_t) i])) << "\n"
             << "\t]";

    return text + " ;\n";
}

//==================================================================================================
ControlPorts::ControlPorts (juce::AudioProcessor& p)
    : processor (p),
      parameters (portParameters (p))
{
    // Seeded with the values at construction, so a port that already holds the same bits sets
    // nothing in the first block.
    for (size_t i = 0; i < parameters.size(); ++i)
        lastValues[i] = parameters[i] != nullptr ? plainValue (*parameters[i]) : 0.0f;
}

bool ControlPorts::connect (int index, void* data) noexcept
{
    if (index < 0 || index >= numParameterPorts)
        return false;

    // Only the address is kept; apply reads through it on each call, so it must stay valid until
    // the port is reconnected. A null disconnects the port.
    ports[(size_t) index] = static_cast<const float*> (data);
    return true;
}

void ControlPorts::apply() noexcept
{
    for (size_t i = 0; i < ports.size(); ++i)
    {
        if (ports[i] == nullptr || parameters[i] == nullptr)
            continue;

        const auto value = *ports[i];
        if (! portMoved (value, lastValues[i]))
            continue;

        // Stored raw and before the finite check, so a NaN or out-of-range value that stays on the
        // port is dealt with once, not in every block.
        lastValues[i] = value;

        // A value that is no number moves nothing (the processor ignores it); out of range clamps.
        if (const auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameters[i]); ranged != nullptr && std::isfinite (value))
            setLv2Parameter (processor, *parameters[i], ranged->convertTo0to1 (value));
    }
}

//==================================================================================================
UiPortWriter::UiPortWriter (juce::AudioProcessor& processor, std::uint32_t firstPortIndex, Write writeFunction)
    : parameters (portParameters (processor)),
      firstPort (firstPortIndex),
      write (std::move (writeFunction))
{
    // Both start at the current values, so nothing counts as changed until a parameter moves or
    // the host reports something else.
    for (size_t i = 0; i < parameters.size(); ++i)
        lastSeen[i] = hostValues[i] = parameters[i] != nullptr ? plainValue (*parameters[i]) : 0.0f;

    startTimerHz (30);
}

// Stops the callbacks while the members they use still exist; the base class is destroyed only
// after them.
UiPortWriter::~UiPortWriter() { stopTimer(); }

void UiPortWriter::portEvent (std::uint32_t portIndex, std::uint32_t size, std::uint32_t format, const void* buffer) noexcept
{
    // Format 0 is a control port's float; anything else is no parameter value.
    if (format != 0 || size != sizeof (float) || buffer == nullptr || portIndex < firstPort || portIndex - firstPort >= (std::uint32_t) numParameterPorts)
        return;

    // Only notes the host's value; the parameter itself isn't set here.
    std::memcpy (&hostValues[portIndex - firstPort], buffer, sizeof (float));
    hostReported[portIndex - firstPort] = true;
}

void UiPortWriter::writeChanges()
{
    // Hosts report every port's value when they open the window, before its first look; a
    // parameter that differs then was set without its port.
    if (std::exchange (firstLook, false))
    {
        for (size_t i = 0; i < parameters.size(); ++i)
        {
            // Without a report there is no host value to compare with, so the port is left to the
            // loop below.
            if (parameters[i] == nullptr || ! hostReported[i])
                continue;

            const auto value = plainValue (*parameters[i]);
            // Marks the value as seen, so the second loop doesn't treat it as a new change in the
            // same call.
            lastSeen[i] = value;
            if (portMoved (value, hostValues[i]))
            {
                hostValues[i] = value;
                write (firstPort + (std::uint32_t) i, value);
            }
        }
    }

    for (size_t i = 0; i < parameters.size(); ++i)
    {
        if (parameters[i] == nullptr)
            continue;

        // Only a change on the plug-in's side is sent: a value the host set and the audio thread
        // took up is already the host's.
        const auto value = plainValue (*parameters[i]);
        if (! portMoved (value, lastSeen[i]))
            continue;

        lastSeen[i] = value;
        // If the host sent 0.5 and the parameter now reads 0.5, hostValues already matches and
        // nothing goes back; a later move to 0.7 in the window is written.
        if (portMoved (value, hostValues[i]))
        {
            hostValues[i] = value;
            write (firstPort + (std::uint32_t) i, value);
        }
    }
}
} // namespace vorlix::lv2
