// The document the project save writes for the small session of project_saver_test.cpp, with the
// per-save token written as TOKEN and line breaks as LF (the file itself has CR LF).
#pragma once

// Holds the expected text as a raw string, so indentation, key order and number spelling all
// count. Keys are in byte order, which puts "currentScene" after "TotalTracks". Values such as
// 0.800000011920929 are single-precision numbers widened to double, while the master "Volume"
// prints as plain 0.9. "TotalTracks" is 1 although five tracks are listed: the returns, Ids 1000
// to 1003, are not counted. "RmTakeClipIds" appears only on the track that has a take. The text
// starts at the opening brace and ends at the closing one, with no line break at either end.
inline constexpr const char* kSmallSessionGolden = R"golden({
    "AudioClips": [
        {
            "Filename": "7_qv_TOKEN.wav",
            "Id": 7,
            "KeepInPool": false,
            "Name": "Drums"
        },
        {
            "Filename": "8_qv_TOKEN.wav",
            "Id": 8,
            "KeepInPool": true,
            "Name": "Bäss"
        }
    ],
    "AudioTracks": [
        {
            "Armed": false,
            "AudioInputChannels": [
                0
            ],
            "AudioOutputChannels": "master",
            "AutoSpread": false,
            "ContentType": 0,
            "CurrentSceneIndex": 0,
            "Eq": [
                0.0,
                0.0,
                0.0
            ],
            "FadeIn": 1,
            "FadeOut": 1,
            "Feedback": 0.5,
            "Fx": [
                0.25,
                0.0,
                0.0,
                0.0
            ],
            "FxPreMask": 5,
            "Gain": 1.0,
            "Id": 0,
            "InternalInputSourceTrackId": -1,
            "InternalInputTapPoint": 0,
            "IsRecordMonitor": false,
            "LayersRandomPanning": true,
            "MidiInputDeviceId": -1,
            "MidiInputDeviceName": "",
            "MidiOutputMode": 0,
            "Mon": 0.5,
            "MonitorAutoBehavior": -1,
            "MonitorStyle": 2,
            "Muted": false,
            "MutedBeforeSolo": false,
            "Name": "Loop",
            "Overdub": false,
            "Pan": 0.5,
            "Pfl": false,
            "PlayLock": false,
            "QuantizeMode": 1,
            "ResumeSourceSceneOnPlay": false,
            "Reverse": false,
            "ReverseSyncMode": 0,
            "RmLinkStart": false,
            "RmMaxRecordSeconds": 120,
            "RmStartWithMaster": false,
            "RmStartWithTransport": false,
            "RmTakeClipIds": [
                8
            ],
            "RmTakeCounter": 1,
            "Scenes": [
                {
                    "Id": 0,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 0,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                },
                {
                    "Id": 1,
                    "IsReversed": false,
                    "LastLayer": 4,
                    "Layers": [
                        {
                            "AllowMidiNoteTailsAcrossLoop": false,
                            "ClipId": 7,
                            "EndPoint": 22049.0,
                            "FadeIn": 0,
                            "FadeOut": 0,
                            "FeedbackCounter": 2.0,
                            "Gain": 2.0,
                            "Id": 4,
                            "MidiTailOverlapMode": 0,
                            "Mute": false,
                            "OriginalBars": 4.0,
                            "OriginalBpm": 120.0,
                            "Pan": 0.25,
                            "PlayMode": 1,
                            "PlayStart": 0.0,
                            "PlaybackBars": 2.0,
                            "PlaybackBpm": 120.0,
                            "Reverse": false,
                            "ReverseSyncMode": 0,
                            "Solo": false,
                            "StartMode": 0,
                            "StartPoint": 0.0,
                            "TimeStretchEnabled": false,
                            "TuneSemitones": 0.0,
                            "UseSelection": true,
                            "Volume": 0.800000011920929,
                            "WarpEnabled": false,
                            "WarpMarkers": [],
                            "WaveformViewCenter": 0.5,
                            "WaveformZoomX": 1.0
                        }
                    ],
                    "Status": 1,
                    "StopButtonEnabled": false,
                    "TotalLayers": 1
                }
            ],
            "Solo": false,
            "Volume": 0.699999988079071
        },
        {
            "Armed": false,
            "AudioInputChannels": [
                0
            ],
            "AudioOutputChannels": "master",
            "AutoSpread": false,
            "ContentType": 3,
            "CurrentSceneIndex": 0,
            "Eq": [
                0.0,
                0.0,
                0.0
            ],
            "FadeIn": 100,
            "FadeOut": 100,
            "Feedback": 1.0,
            "Fx": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "FxPreMask": 0,
            "Gain": 1.0,
            "Id": 1000,
            "InternalInputSourceTrackId": -1,
            "InternalInputTapPoint": 0,
            "IsRecordMonitor": false,
            "LayersRandomPanning": true,
            "MidiInputDeviceId": -1,
            "MidiInputDeviceName": "",
            "MidiOutputMode": 0,
            "Mon": 0.5,
            "MonitorAutoBehavior": -1,
            "MonitorStyle": 2,
            "Muted": false,
            "MutedBeforeSolo": false,
            "Name": "Return FX1",
            "Overdub": false,
            "Pan": 0.5,
            "Pfl": false,
            "PlayLock": false,
            "QuantizeMode": 0,
            "ResumeSourceSceneOnPlay": false,
            "Reverse": false,
            "ReverseSyncMode": 0,
            "RmLinkStart": false,
            "RmMaxRecordSeconds": 120,
            "RmStartWithMaster": false,
            "RmStartWithTransport": false,
            "RmTakeCounter": 0,
            "Scenes": [
                {
                    "Id": 0,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 0,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                },
                {
                    "Id": 1,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 1,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                }
            ],
            "Solo": false,
            "Volume": 1.0
        },
        {
            "Armed": false,
            "AudioInputChannels": [
                0
            ],
            "AudioOutputChannels": "master",
            "AutoSpread": false,
            "ContentType": 3,
            "CurrentSceneIndex": 0,
            "Eq": [
                0.0,
                0.0,
                0.0
            ],
            "FadeIn": 100,
            "FadeOut": 100,
            "Feedback": 1.0,
            "Fx": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "FxPreMask": 0,
            "Gain": 1.0,
            "Id": 1001,
            "InternalInputSourceTrackId": -1,
            "InternalInputTapPoint": 0,
            "IsRecordMonitor": false,
            "LayersRandomPanning": true,
            "MidiInputDeviceId": -1,
            "MidiInputDeviceName": "",
            "MidiOutputMode": 0,
            "Mon": 0.5,
            "MonitorAutoBehavior": -1,
            "MonitorStyle": 2,
            "Muted": false,
            "MutedBeforeSolo": false,
            "Name": "Return FX2",
            "Overdub": false,
            "Pan": 0.5,
            "Pfl": false,
            "PlayLock": false,
            "QuantizeMode": 0,
            "ResumeSourceSceneOnPlay": false,
            "Reverse": false,
            "ReverseSyncMode": 0,
            "RmLinkStart": false,
            "RmMaxRecordSeconds": 120,
            "RmStartWithMaster": false,
            "RmStartWithTransport": false,
            "RmTakeCounter": 0,
            "Scenes": [
                {
                    "Id": 0,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 0,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                },
                {
                    "Id": 1,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 1,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                }
            ],
            "Solo": false,
            "Volume": 1.0
        },
        {
            "Armed": false,
            "AudioInputChannels": [
                0
            ],
            "AudioOutputChannels": "master",
            "AutoSpread": false,
            "ContentType": 3,
            "CurrentSceneIndex": 0,
            "Eq": [
                0.0,
                0.0,
                0.0
            ],
            "FadeIn": 100,
            "FadeOut": 100,
            "Feedback": 1.0,
            "Fx": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "FxPreMask": 0,
            "Gain": 1.0,
            "Id": 1002,
            "InternalInputSourceTrackId": -1,
            "InternalInputTapPoint": 0,
            "IsRecordMonitor": false,
            "LayersRandomPanning": true,
            "MidiInputDeviceId": -1,
            "MidiInputDeviceName": "",
            "MidiOutputMode": 0,
            "Mon": 0.5,
            "MonitorAutoBehavior": -1,
            "MonitorStyle": 2,
            "Muted": false,
            "MutedBeforeSolo": false,
            "Name": "Return FX3",
            "Overdub": false,
            "Pan": 0.5,
            "Pfl": false,
            "PlayLock": false,
            "QuantizeMode": 0,
            "ResumeSourceSceneOnPlay": false,
            "Reverse": false,
            "ReverseSyncMode": 0,
            "RmLinkStart": false,
            "RmMaxRecordSeconds": 120,
            "RmStartWithMaster": false,
            "RmStartWithTransport": false,
            "RmTakeCounter": 0,
            "Scenes": [
                {
                    "Id": 0,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 0,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                },
                {
                    "Id": 1,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 1,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                }
            ],
            "Solo": false,
            "Volume": 1.0
        },
        {
            "Armed": false,
            "AudioInputChannels": [
                0
            ],
            "AudioOutputChannels": "master",
            "AutoSpread": false,
            "ContentType": 3,
            "CurrentSceneIndex": 0,
            "Eq": [
                0.0,
                0.0,
                0.0
            ],
            "FadeIn": 100,
            "FadeOut": 100,
            "Feedback": 1.0,
            "Fx": [
                0.0,
                0.0,
                0.0,
                0.0
            ],
            "FxPreMask": 0,
            "Gain": 1.0,
            "Id": 1003,
            "InternalInputSourceTrackId": -1,
            "InternalInputTapPoint": 0,
            "IsRecordMonitor": false,
            "LayersRandomPanning": true,
            "MidiInputDeviceId": -1,
            "MidiInputDeviceName": "",
            "MidiOutputMode": 0,
            "Mon": 0.5,
            "MonitorAutoBehavior": -1,
            "MonitorStyle": 2,
            "Muted": false,
            "MutedBeforeSolo": false,
            "Name": "Return FX4",
            "Overdub": false,
            "Pan": 0.5,
            "Pfl": false,
            "PlayLock": false,
            "QuantizeMode": 0,
            "ResumeSourceSceneOnPlay": false,
            "Reverse": false,
            "ReverseSyncMode": 0,
            "RmLinkStart": false,
            "RmMaxRecordSeconds": 120,
            "RmStartWithMaster": false,
            "RmStartWithTransport": false,
            "RmTakeCounter": 0,
            "Scenes": [
                {
                    "Id": 0,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 0,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                },
                {
                    "Id": 1,
                    "IsReversed": false,
                    "LastLayer": -1,
                    "Layers": [],
                    "Status": 1,
                    "StopButtonEnabled": true,
                    "TotalLayers": 0
                }
            ],
            "Solo": false,
            "Volume": 1.0
        }
    ],
    "GlobalMidiSwing": 0.0,
    "GlobalMidiSwingRatio": 0.5,
    "GlobalMidiSwingResolution": 0,
    "Master": {
        "AudioOutputChannels": [
            0,
            1
        ],
        "ReturnLevels": [
            0.5,
            0.75,
            0.25,
            1.0
        ],
        "SoftLimiterCeiling": 0.9900000095367432,
        "SoftLimiterEnabled": true,
        "SoftLimiterThreshold": 0.949999988079071,
        "VSTPlugins": [
            {
                "Bypassed": true,
                "Id": 2,
                "Path": "native:comp",
                "SnapshotPath": "Master_VstSlot_2_qv_1_0.fxb"
            }
        ],
        "Volume": 0.9
    },
    "MetroBPM": 120.0,
    "MetroSpeedRatio": 1.0,
    "MidiMap": [
        {
            "Channel": 0,
            "CtrlType": "momentary",
            "MessageKind": "note",
            "MsgType": "note",
            "Name": "SCENE_FIRE_1",
            "Note": 60,
            "ParentTrack": -1
        }
    ],
    "QRandomLayerSaveFeedbackThresholdPercent": 100,
    "QRandomLayerSavePolicy": 0,
    "SceneNames": [
        "Intro",
        "Scene 2"
    ],
    "SelectedTrackId": 0,
    "SongName": "Small",
    "TotalScenes": 2,
    "TotalTracks": 1,
    "currentScene": 0,
    "sceneChainAutoEnabled": false,
    "sceneChainAutoMode": "NextBar",
    "sceneChainCursor": 0,
    "sceneChainCycleBarsReference": [
        -1,
        -1
    ],
    "sceneChainCycleBeatsReference": [
        -1,
        -1
    ],
    "sceneChainEnabled": false,
    "sceneChainIds": [],
    "sceneChainLoopEnabled": false,
    "sceneChainRecordLoopEnabled": false
})golden";
